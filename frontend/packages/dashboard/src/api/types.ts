// The service's answers, and the request bodies of its routes, under the
// names the screens use. Every type here is taken from schema.d.ts, which
// `npm run gen:api` generates from the service's own document (openapi.json)
// before each type check: an answer or a body that changes shape fails the
// check where a screen reads or builds it. Write no shape by hand; name it
// here from the generated types.

import type { components, paths } from "./schema";

type Schemas = components["schemas"];
type Method = "get" | "post" | "put" | "delete";

/** The JSON body of a success answer among an operation's responses. */
type Success<R> = R extends { 200: { content: { "application/json": infer B } } }
  ? B
  : R extends { 201: { content: { "application/json": infer B } } }
    ? B
    : never;

/** The JSON body one route takes, by its path as the document writes it; a union where it takes one of several. */
export type RequestBody<P extends keyof paths, M extends Method = "post"> = paths[P][M] extends {
  requestBody: { content: { "application/json": infer B } };
}
  ? B
  : never;

/**
 * A request body as a form builds it: only the route's own fields (nested
 * ones too), each of its type, any of them still missing: the service fills
 * a default or names a missing one beside its input. (The generated types
 * make a field with a default required, as an answer always carries it.) Use as `{ ... } satisfies Draft<RequestBody<"/api/trades">>`.
 */
export type Draft<B> = B extends unknown ? { [K in keyof B]?: DraftValue<B[K]> } : never;
type DraftValue<V> = V extends (infer E)[]
  ? E extends object
    ? Draft<E>[]
    : V
  : V extends object
    ? Draft<V> | undefined
    : V | undefined;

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
export type Settings = Schemas["Settings"];
export type SettingsSaved = Answer<"/api/settings", "put">;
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
export type ManualMarks = Answer<"/api/manual-marks">;

// Income.
export type IncomeSummaryRead = Answer<"/api/income-summary">;
export type IncomeSummary = IncomeSummaryRead["income_summary"];
export type OptionIncomeContext = Answer<"/api/option-income-context">;
export type CycleStories = Answer<"/api/cycles">;

// The weekly review.
export type WeeklyReview = Schemas["WeeklyReview"];
export type WeeklyReviewRead = Answer<"/api/weekly-review">;
export type WeeklyReviewCompleted = Answer<"/api/weekly-review/complete", "post">;

// The control room's lists.
export type ControlRoomAction = ControlRoomSnapshot["actions"][number];
export type ArchivedPosition = ControlRoomSnapshot["archived_positions"][number];
export type PolicyFinding = Schemas["PolicyFinding"];
export type RecoveryIssue = Schemas["RecoveryIssue"];
export type ExcludedTrade = ControlRoomSnapshot["journal"]["excluded"][number];
export type ShareLot = WheelStatus["share_lots"][number];
export type PositionAccount = WheelStatus["accounts"][number];
export type WheelEvent = Schemas["WheelEvent"];
export type WheelEventFigures = Schemas["WheelEventFigures"];
export type PositionEvents = Answer<"/api/portfolio/{ticker}/events">;
export type PositionEvent = PositionEvents["events"][number];
export type CompletedCycle = Schemas["CompletedCycle"];

// Operating policy.
export type OperatingPolicy = Schemas["OperatingPolicy"];
export type PolicyRule = Schemas["PolicyRule"];
export type PolicyCheck = Schemas["PolicyCheck"];
export type PolicyEvaluation = Answer<"/api/operating-policy/evaluate", "post">;
export type OverrideRecord = Schemas["OverrideRecord"];
export type Overrides = Answer<"/api/overrides">;

// Decisions and their scenarios.
export type ScenarioComparisonRead = Answer<"/api/portfolio/{ticker}/scenarios", "post">;
export type ScenarioComparison = ScenarioComparisonRead["comparison"];
export type PlanOutcome = Schemas["PlanOutcome"];
export type DecisionCreated = Answer<"/api/decisions", "post">;

// The weekly review's items, cycles and income rows.
export type CycleStory = Schemas["CycleStory"];
export type ExpiryRow = Schemas["ExpiryRow"];
export type PolicyException = Schemas["PolicyException"];
export type CycleReturn = IncomeSummary["cycle_returns"][number];
export type IncomeLeg = Schemas["IncomeLeg"];
export type ResearchQueueItem = Schemas["ResearchQueueItem"];
export type EvidenceCoverage = Schemas["EvidenceCoverage"];
export type ThemeExposure = Schemas["ThemeExposure"];

// Portfolio analysis.
export type ExposureRead = Answer<"/api/portfolio/exposure">;
export type Exposure = Schemas["Exposure"];
export type ExposureRow = Schemas["ExposureRow"];
export type ExposureSlice = Schemas["ExposureSlice"];
export type BookPosition = Schemas["BookPosition"];
export type WhatIfRead = Answer<"/api/portfolio/exposure/what-if", "post">;
export type ShockRead = Answer<"/api/portfolio/exposure/scenario", "post">;
export type Revaluation = Schemas["Revaluation"];
export type PriceCurve = Schemas["PriceCurve"];
export type ScenarioRun = Answer<"/api/portfolio/scenarios/{scenario_id}/run", "post">;
export type PortfolioScenario = Schemas["PortfolioScenario"];
export type PortfolioScenarios = Answer<"/api/portfolio/scenarios">;
export type PortfolioScenarioSaved = Answer<"/api/portfolio/scenarios", "post">;
export type Classifications = Answer<"/api/portfolio/classifications">;
export type Classification = Schemas["Classification"];
export type PortfolioTargets = Answer<"/api/portfolio/targets">;
export type PortfolioMonitor = Schemas["PortfolioMonitor"];
export type MonitorRead = Answer<"/api/portfolio/monitor">;
export type MarketContext = Answer<"/api/market-data/context">;
export type MarketValue = Schemas["MarketValue"];

// Calculators.
export type FiProjection = Answer<"/api/calculators/fi", "post">;
export type PositionSize = Answer<"/api/calculators/position-size", "post">;

// Crypto.
export type CryptoRead = Answer<"/api/crypto">;
export type CryptoHolding = Schemas["CryptoHolding"];
export type CryptoAsset = CryptoRead["assets"][number];

// Imports and backups.
export type ImportPreview = Schemas["ImportPreview"];
export type ImportPreviewRow = ImportPreview["rows"][number];
/** An import stage and its rows, as every import screen reads them (a file, a broker's fetch, the phone). */
export type Stage = ImportPreview;
export type StageRow = ImportPreviewRow;
export type ImportHistoryEvent = Schemas["ImportHistoryEvent"];
export type ImportPosition = Schemas["ImportPosition"];
export type ImportPreviewRead = Answer<"/api/import/preview", "post">;
export type ImportConfirmed = Answer<"/api/import/confirm", "post">;
export type ImportResult = ImportConfirmed["result"];
export type RestoreRead = Answer<"/api/backups/restore", "post">;
export type RestoreResult = RestoreRead["result"];
export type ResearchImportPreview = Schemas["ResearchImportPreview"];
export type ResearchImportPreviewRead = Answer<"/api/research/import/preview", "post">;
export type ResearchImportConfirmed = Answer<"/api/research/import/confirm", "post">;
export type FeedbackDraft = Answer<"/api/feedback/draft">;

// Connectors and the phone.
export type Connectors = Answer<"/api/connectors">;
export type ConnectorRow = Connectors["connectors"][number];
export type ConnectorFetched = Answer<"/api/connectors/{connector_id}/fetch", "post">;
export type ConnectorFetchPreview = Schemas["ConnectorFetchPreview"];
// A crypto exchange's fetch (every exchange's path answers as Kraken's) and its confirmation.
export type CryptoImportFetched = Answer<"/api/connectors/kraken/fetch", "post">;
export type CryptoImportPreview = Schemas["CryptoImportPreview"];
export type CryptoImportEvent = Schemas["CryptoImportEvent"];
export type CryptoImportConfirmed = Answer<"/api/connectors/{connector_id}/confirm", "post">;
export type PhoneInbox = Answer<"/api/mobile/inbox">;
export type PhoneCapture = PhoneInbox["captures"][number];
export type PhoneEntry = Schemas["PhoneEntry"];
export type PhoneReview = Schemas["PhoneReview"];
export type PhonePreview = Answer<"/api/mobile/inbox/preview", "post">;
export type PhoneCaptureChanged = Answer<"/api/mobile/inbox/{capture_id}/set-aside", "post">;
export type PairingOffer = Answer<"/api/mobile/pairings", "post">;
export type PairedPhones = Answer<"/api/mobile/devices">;
export type PairedPhone = Schemas["PairedPhone"];
export type PhoneFolder = Schemas["PhoneFolder"];

// Research lists.
export type ResearchSourceRow = Schemas["ResearchSourceRow"];
export type ResearchThesisRow = Schemas["ResearchThesisRow"];
export type ResearchCatalystRow = Schemas["ResearchCatalystRow"];
export type ResearchTheses = Answer<"/api/research/theses">;
export type ResearchThesisRead = Answer<"/api/research/theses/{asset}">;
export type ResearchCatalysts = Answer<"/api/research/catalysts">;
export type ResearchContradictions = Answer<"/api/research/contradictions">;
export type ResearchVersion = Schemas["ResearchVersion"];

// Ticker Intelligence.
export type TickerDraft = Schemas["TickerDraft"];
export type IntelligenceClaim = Schemas["IntelligenceClaim"];
export type IntelligenceCatalyst = Schemas["IntelligenceCatalyst"];
export type EvidenceItem = Schemas["EvidenceItem"];
export type ProviderCredentials = Answer<"/api/ticker-intelligence/credentials">;
export type ProviderModels = Answer<"/api/ticker-intelligence/providers/{provider}/models">;
export type ProviderTest = Answer<"/api/ticker-intelligence/providers/{provider}/test", "post">;
export type Disclosure = Answer<"/api/ticker-intelligence/disclosure", "post">["disclosure"];
export type OpenRouterSession = Schemas["OpenRouterSession"];
export type Analyzed = Answer<"/api/ticker-intelligence/analyze", "post">;
export type BriefConfirmed = Answer<"/api/ticker-intelligence/confirm", "post">;
export type BriefRefresh = Answer<"/api/ticker-intelligence/refresh", "post">;
export type InferenceSummary = Answer<"/api/ticker-intelligence/inference-summary">;
