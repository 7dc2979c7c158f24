// The service's answers under the names the screens use. Every type here is
// taken from schema.d.ts, which `npm run gen:api` generates from the
// service's own document (openapi.json) before each type check: an answer
// that changes shape fails the check where a screen reads it. Write no
// answer's shape by hand; name it here from the generated types.

import type { components, paths } from "./schema";

type Schemas = components["schemas"];
type Method = "get" | "post" | "put" | "delete";

/** The JSON body of a success answer among an operation's responses. */
type Success<R> = R extends { 200: { content: { "application/json": infer B } } }
  ? B
  : R extends { 201: { content: { "application/json": infer B } } }
    ? B
    : never;

/** The answer of one route, by its path as the document writes it (`/api/research/sources/{source_id}`). */
export type Answer<P extends keyof paths, M extends Method = "get"> = paths[P][M] extends { responses: infer R } ? Success<R> : never;

// Refusals, in the shapes every route shares.
export type ErrorEnvelope = Schemas["ErrorEnvelope"];
export type Detail = Schemas["Detail"];

export type Health = Answer<"/api/health">;

// Research.
export type ResearchInbox = Answer<"/api/research/inbox">;
export type ResearchSources = Answer<"/api/research/sources">;
export type ResearchSourceRead = Answer<"/api/research/sources/{source_id}">;
export type ResearchThemes = Answer<"/api/research/themes">;
export type ResearchCatalystRead = Answer<"/api/research/catalysts/{catalyst_id}">;
export type ResearchThemeRead = Answer<"/api/research/themes/{theme_id}">;
export type ResearchExport = Answer<"/api/research/export">;

// Settings.
export type SettingsRead = Answer<"/api/settings">;
export type NotificationAgent = Answer<"/api/notifications/agent">;

// The control room and the wheel.
export type ControlRoomSnapshot = Schemas["ControlRoomSnapshot"];
export type WheelStatus = Schemas["WheelStatus"];
export type WheelPositionRow = Schemas["WheelPositionRow"];
export type WheelMutation = Schemas["WheelMutation"];
export type OptionLeg = Schemas["OptionLeg"];
export type DecisionInboxItem = Schemas["DecisionInboxItem"];
export type Trade = Schemas["Trade"];
export type Decision = Schemas["Decision"];
export type Decisions = Answer<"/api/decisions">;
export type ManualMark = Schemas["ManualMark"];

// Income.
export type IncomeSummaryRead = Answer<"/api/income-summary">;
export type IncomeSummary = IncomeSummaryRead["income_summary"];
export type OptionIncomeContext = Answer<"/api/option-income-context">;
export type CycleStories = Answer<"/api/cycles">;

// The weekly review.
export type WeeklyReview = Schemas["WeeklyReview"];
export type WeeklyReviewRead = Answer<"/api/weekly-review">;
export type WeeklyReviewCompleted = Answer<"/api/weekly-review/complete", "post">;
