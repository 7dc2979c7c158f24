import "./locale_guard";
import { render } from "preact";
import "./styles.css";
import { createClient, takeSessionToken } from "./api";
import { App } from "./app";

const token = takeSessionToken(window);
const client = createClient(token);
render(<App client={client} />, document.getElementById("app")!);
