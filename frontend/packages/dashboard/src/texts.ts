// The sentences of the first-run screens. Release checks look for these
// exact texts in the built files, so each is written once, here, and used
// where the screen does what it says.

export const WELCOME = {
  headline: "Know what needs attention before you touch the broker.",
  lead: "quillmarrow keeps your wheel positions, the premium they earned and the decisions ahead in one calm place on this computer. Nothing leaves it unless you ask.",
  sample: "Explore a safe sample",
  sampleHint: "A guided look at made-up positions. Nothing is saved.",
  setup: "Set up my workspace",
  setupHint: "Two quick questions, then your own records.",
  restore: "Already use quillmarrow? Restore a backup",
};

export const SAMPLE = {
  banner: "Sample mode — temporary and never added to your records.",
  steps: [
    "See what needs attention.",
    "Open a position and understand the important numbers.",
    "Compare a decision and record what a plan would contain.",
    "You've seen the core workflow.",
  ],
  exit: "Leave the sample",
};

export const SETUP = {
  goalQuestion: "What would you like to do first?",
  trackOne: "Track one position",
  trackOneHint: "Record shares you hold or a put you sold, and watch the basis and premium from there.",
  bringIn: "Bring in existing records",
  bringInHint: "Import your positions or their history from a CSV file, or restore a quillmarrow backup from another computer.",
  currencyQuestion: "Choose your display currency",
  currencyHint: "Amounts are shown and reported in this currency. Nothing is converted and no rates are fetched.",
  finish: "Finish set-up",
};

export const HELP = {
  restart: "Restart introduction",
  restartHint: "Shows the welcome again. Your records and settings stay as they are.",
  sample: "Explore a safe sample",
  sampleHint: "Opens the sample tour. It reads nothing from and writes nothing to your records.",
};
