// The window's web view reports the process's locale as the browser's
// language. Under a "C" or "POSIX" locale that is not a valid language tag,
// and Intl (which the charts use when they load) refuses it, leaving a blank
// window. This module is imported first: when the language is not a valid
// tag, every later reader sees "en-US" instead.
function validTag(tag: string | undefined): boolean {
  if (!tag) return false;
  try {
    new Intl.NumberFormat(tag);
    return true;
  } catch {
    return false;
  }
}

if (typeof navigator !== "undefined" && !validTag(navigator.language)) {
  const fallback = { get: () => "en-US", configurable: true };
  try {
    Object.defineProperty(Object.getPrototypeOf(navigator), "language", fallback);
  } catch {
    Object.defineProperty(navigator, "language", fallback);
  }
  if (!validTag(navigator.language)) Object.defineProperty(navigator, "language", fallback);
}

export {};
