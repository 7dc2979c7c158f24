/*
 * Declares the checks for the request bodies as global tables of fields, each with its type,
 * bounds, default and whether it may be left out. Small helper functions hold the field forms that
 * recur, so a changed bound reaches each schema that uses the helper. The globals are built from
 * top to bottom before main, which is why the limits come first and a nested or extended schema
 * stands above the one that uses it. IntelligenceRefreshRequest is built on its first call
 * instead, and all() gathers pointers to the whole set.
 */
#include "marrowkit/service/request_schemas.h"

#include "marrowkit/app/validation.h"
#include "marrowkit/intelligence/schemas.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::service::schemas {

namespace {

// These two must stay above the schemas: globals of one file are made in the order they are
// written, and the fields below copy or read the limits while they are being built.
const Decimal BILLION(1000000000);
const Decimal TRILLION(1000000000000LL);

// The money bounds that recur.
Field positive(std::string name) { return number(std::move(name)).gt(0).le(BILLION); }
// Takes zero, which positive refuses. A closing price can be 0 for an option that ends worthless,
// while a strike or an entry price cannot.
Field nonnegative(std::string name) { return number(std::move(name)).between(0, BILLION); }
// A fee that is left out becomes 0, so a route cannot tell a missing fee from a free trade. Where
// that difference matters, use nonnegative(...).opt(), as settlement_fees of ScenarioRequest does.
Field fee(std::string name) { return nonnegative(std::move(name)).def(0); }
Field contracts(std::string name) { return integer(std::move(name)).between(1, 100000); }
// Required wherever it is used, and at least 3 characters long, so a correction or an undo cannot
// pass with an empty reason.
Field reason(std::string name = "reason") { return text(std::move(name)).len(3, 240); }
// May be absent, but empty text is refused when the key is sent. free_text differs in just that:
// it has no lower length, so "" passes.
Field optional_text(std::string name, std::size_t high) { return text(std::move(name)).len(1, high).opt(); }
Field free_text(std::string name, std::size_t high) { return text(std::move(name)).max_len(high).opt(); }
Field decision_id() { return optional_text("decision_id", 80); }
Field account_id() { return text("account_id").len(1, 120).def("default"); }
// Values stay text and are not read as numbers here. A map that is left out becomes an empty
// object.
Field text_map(std::string name) { return map_of(std::move(name), text("value")).def(JsonObject{}); }
// Absent stays absent rather than becoming an empty list, so a route can tell "no lots named" from
// "an empty choice".
Field lot_ids() { return list_of("lot_ids", text("lot_id")).max_items(500).opt(); }

// The directions the journal takes, of either instrument.
std::vector<std::string> trade_sides() {
  // Copies the stock sides first and then appends the option sides, giving one list. TradeRequest
  // checks its side against the joined list, so the schema alone does not refuse a stock side on
  // an option trade.
  std::vector<std::string> out(app::STOCK_TRADE_SIDES.begin(), app::STOCK_TRADE_SIDES.end());
  out.insert(out.end(), app::OPTION_TRADE_SIDES.begin(), app::OPTION_TRADE_SIDES.end());
  return out;
}

}  // namespace

// The account may reach a trillion, a thousand times the limit for the two prices. The percentages
// are whole percents: 1.0 means one percent, where the rates of FiRequest are fractions.
const Schema PositionSizeRequest("PositionSizeRequest", {
    number("account").gt(0).le(TRILLION),
    positive("entry"),
    positive("stop"),
    number("risk_pct").gt(0).le(10).def(1.0),
    number("max_position_pct").gt(0).le(100).def(20.0),
});

// Rates are fractions, so 0.04 is four percent. The bounds 0.2, -0.2 and 0.3 are parsed from text
// because a double cannot hold them exactly, and a value right on the limit could then fall on the
// wrong side.
const Schema FiRequest("FiRequest", {
    number("portfolio").between(0, TRILLION),
    nonnegative("monthly_save"),
    positive("annual_spend"),
    positive("annual_income").opt(),
    number("withdrawal_rate").gt(0).le(Decimal::parse("0.2")).def(0.04),
    number("real_return").between(Decimal::parse("-0.2"), Decimal::parse("0.3")).def(0.05),
    number("volatility").between(0, 1).def(0.15),
    integer("horizon").between(1, 60).def(30),
});

const Schema SharePositionRequest("SharePositionRequest", {
    ticker(),
    integer("shares").between(1, 10000000),
    positive("basis"),
    fee("fees"),
    account_id(),
    optional_text("account_name", 120),
    optional_text("broker", 120),
    date("acquired_at").opt(),
});

// An edit states the share count and basis in full, with a reason. The lot is optional here, so
// the schema accepts an edit that does not say which lot it means.
const Schema ShareEditRequest("ShareEditRequest", {
    integer("shares").between(1, 10000000),
    positive("basis"),
    reason(),
    optional_text("lot_id", 120),
});

// The expiry is checked as a date and not against today. A day already gone is a question for the
// operation, which gets confirm_past_expiry, false unless sent.
const Schema OptionPositionRequest("OptionPositionRequest", {
    ticker(),
    choice("option_type", {"call", "put"}),
    positive("strike"),
    positive("premium"),
    contracts("contracts"),
    date("expiry"),
    fee("fees"),
    boolean("confirm_past_expiry").def(false),
    free_text("override_reason", 240),
    decision_id(),
    account_id(),
    optional_text("account_name", 120),
    optional_text("broker", 120),
    optional_text("leg_group_id", 120),
    date("opened_at").opt(),
});

// The edit replaces values rather than patching them: strike, premium, contracts and expiry must
// all be sent. Fees left out come through as 0 and not as the leg's present fee, so a client has
// to send them again to keep them.
const Schema OptionEditRequest("OptionEditRequest", {
    positive("strike"),
    positive("premium"),
    contracts("contracts"),
    date("expiry"),
    fee("fees"),
    reason(),
    boolean("confirm_past_expiry").def(false),
    optional_text("option_id", 120),
});

// The fields are not tied to the action: a buy_to_close without a close_price passes this schema.
// Its lot list is capped at 100 and defaults to empty, unlike the shared lot_ids helper.
const Schema WheelEventRequest("WheelEventRequest", {
    choice("action", {"expired", "assigned", "called_away", "buy_to_close"}),
    nonnegative("close_price").opt(),
    fee("fees"),
    decision_id(),
    optional_text("option_id", 120),
    contracts("contracts").opt(),
    list_of("lot_ids", text("lot_id")).max_items(100).def(JsonArray{}),
    date("effective_date").opt(),
});

const Schema UndoRequest("UndoRequest", {reason()});

// The amounts are keyed by the map's own keys, with 1 to 50 entries, so an empty split is refused.
const Schema AccountSplitRequest("AccountSplitRequest", {
    map_of("premium", decimal("premium")).items(1, 50),
    reason(),
});

// Closing and replacing travel in one body. The new leg's contract count is required, while
// close_contracts may be left out.
const Schema RollRequest("RollRequest", {
    nonnegative("close_price"),
    fee("close_fees"),
    positive("replacement_strike"),
    date("replacement_expiry"),
    positive("replacement_credit"),
    contracts("replacement_contracts"),
    fee("replacement_fees"),
    free_text("override_reason", 240),
    decision_id(),
    optional_text("option_id", 120),
    contracts("close_contracts").opt(),
    date("rolled_at").opt(),
});

// One leg of a roll of several. Here option_id is required, since several legs are in play, while
// RollRequest lets it be absent. The money of the new leg is named replacement_premium here and
// replacement_credit there.
const Schema RollLegRequest("RollLegRequest", {
    text("option_id").len(1, 120),
    nonnegative("close_price"),
    contracts("close_contracts").opt(),
    fee("close_fees"),
    positive("replacement_strike"),
    date("replacement_expiry"),
    positive("replacement_premium"),
    contracts("replacement_contracts"),
    fee("replacement_fees"),
});

// From 1 to 20 legs. The decision, the day and the override reason stand beside the legs and so
// count for the whole roll, not for one leg.
const Schema MultiLegRollRequest("MultiLegRollRequest", {
    list_of("legs", nested("leg", RollLegRequest)).items(1, 20),
    decision_id(),
    date("rolled_at").opt(),
    free_text("override_reason", 240),
});

// Strike, expiry and multiplier are optional for both instruments, so a stock trade can leave them
// out; the schema does not demand them of an option either.
const Schema TradeRequest("TradeRequest", {
    ticker(),
    text("strategy").len(1, 80),
    text("side").len(1, 40).taking(trade_sides()),
    choice("instrument", {"stock", "option"}),
    positive("quantity"),
    nonnegative("open_price"),
    integer("multiplier").between(1, 1000000).opt(),
    fee("open_fees"),
    positive("strike").opt(),
    date("expiry").opt(),
    text("notes").max_len(500).def(""),
});

const Schema TradeCloseRequest("TradeCloseRequest", {
    nonnegative("close_price"),
    fee("close_fees"),
});

// Built from TradeRequest, so a bound changed there changes here too, and this line must stay
// below it. The defaults come along: an edit that leaves out open_fees or notes reads as 0 and
// empty text.
const Schema TradeEditRequest = TradeRequest.extend("TradeEditRequest", {
    nonnegative("close_price").opt(),
    fee("close_fees"),
    reason(),
});

const Schema AppearanceSettingsRequest("AppearanceSettingsRequest", {
    choice("mode", {"system", "light", "dark", "paper"}).opt(),
    choice("accent", {"emerald", "navy", "plum", "cobalt"}).opt(),
    choice("density", {"comfortable", "compact"}).opt(),
    choice("text_scale", {"standard", "large"}).opt(),
});

const Schema NotificationSettingsRequest("NotificationSettingsRequest", {
    boolean("enabled").opt(),
    integer("expiry_days_ahead").between(1, 365).opt(),
    boolean("include_planned_decisions").opt(),
});

const Schema OnboardingSettingsRequest("OnboardingSettingsRequest", {
    choice("status", {"new", "completed", "skipped"}).opt(),
    boolean("checklist_dismissed").opt(),
});

// Model names and the Ollama address are checked for length alone. Whether the address has the
// form of a URL is not decided here.
const Schema TickerIntelligenceSettingsRequest("TickerIntelligenceSettingsRequest", {
    boolean("ai_assistance_enabled").opt(),
    choice("analysis_provider", {"openai", "openrouter", "ollama"}).opt(),
    optional_text("analysis_model", 300),
    boolean("public_web_enabled").opt(),
    choice("web_provider", {"openai", "openrouter"}).opt(),
    optional_text("web_model", 300),
    boolean("live_market_data_enabled").opt(),
    boolean("include_position_context").opt(),
    optional_text("ollama_base_url", 1000),
    boolean("remote_ollama_confirmed").opt(),
});

const Schema FeaturesRequest("FeaturesRequest", {
    boolean("market_data").opt(),
    boolean("ai_research").opt(),
    boolean("notifications").opt(),
    boolean("crypto").opt(),
    boolean("connectors").opt(),
    boolean("mobile_link").opt(),
});

// No field has a default, so a key that was not sent stays missing instead of turning into a value
// that would overwrite a stored setting. The nested parts follow the same rule and must be defined
// above.
const Schema SettingsRequest("SettingsRequest", {
    choice("currency", {"USD", "EUR", "GBP", "CAD", "AUD", "CHF", "CZK"}).opt(),
    boolean("market_data_enabled").opt(),
    boolean("crypto_market_data_enabled").opt(),
    map_of("connector_switches", boolean("switch")).opt(),
    nested("appearance", AppearanceSettingsRequest).opt(),
    nested("notifications", NotificationSettingsRequest).opt(),
    nested("onboarding", OnboardingSettingsRequest).opt(),
    nested("ticker_intelligence", TickerIntelligenceSettingsRequest).opt(),
    nested("features", FeaturesRequest).opt(),
});

const Schema NotificationAgentRequest("NotificationAgentRequest", {choice("action", {"install", "uninstall"})});

// Used alone and inside DecisionCreateRequest, so a changed bound affects both. autofilled_fields
// takes two names at most, the two that its choice allows.
const Schema ScenarioRequest("ScenarioRequest", {
    optional_text("option_id", 120),
    nonnegative("current_option_closing_debit").opt(),
    fee("closing_fees"),
    nonnegative("settlement_fees").opt(),
    fee("assignment_fees"),
    fee("sale_fees"),
    positive("replacement_strike").opt(),
    date("replacement_expiry").opt(),
    positive("replacement_credit").opt(),
    contracts("replacement_contracts").opt(),
    fee("replacement_fees"),
    positive("underlying_price").opt(),
    nonnegative("manual_option_mark").opt(),
    free_text("input_timestamp", 80),
    choice("input_source", {"manual", "imported", "static-test", "provider"}).def("manual"),
    optional_text("input_provider", 80),
    list_of("autofilled_fields", choice("field", {"current_option_closing_debit", "underlying_price"}))
        .max_items(2)
        .def(JsonArray{}),
});

// A policy is sent whole: only the collateral budget and the rules may be missing. The rules are
// taken as free objects here, 200 at most, and their inner form is not checked by this table.
const Schema OperatingPolicyRequest("OperatingPolicyRequest", {
    integer("maximum_new_option_dte").between(1, 3650),
    number("minimum_annualized_premium_return").between(-1000, 1000),
    number("max_assignment_obligation_per_ticker").between(0, TRILLION),
    boolean("allow_calls_below_raw_basis"),
    boolean("allow_calls_below_premium_adjusted_basis"),
    number("minimum_acceptable_called_away_return").between(-1000, 1000),
    integer("preferred_review_window_days").between(1, 365),
    number("total_cash_collateral_budget").between(0, TRILLION).opt(),
    list_of("rules", object("rule")).max_items(200).opt(),
});

const Schema BookPolicyEvaluationRequest("BookPolicyEvaluationRequest", {
    choice("mode", {"book"}),
    date("as_of_date").opt(),
});

// The plan words are written out here, while the answer's schema takes its words from desk::PLANS.
// A new plan has to be added in both places.
const Schema DecisionCreateRequest("DecisionCreateRequest", {
    ticker(),
    nested("scenario_inputs", ScenarioRequest),
    choice("selected_plan", {"hold", "close", "expire", "assignment", "called_away", "roll"}),
    text("rationale").len(3, 1000),
    date("planned_action_date"),
});

const Schema DecisionCompleteRequest("DecisionCompleteRequest", {
    text("completion_event_id").len(1, 80),
    object("actual_values"),
});

const Schema ReviewCompleteRequest("ReviewCompleteRequest", {text("note").max_len(2000).def("")});

// The 10,000,000 limit is the header's constant, which counts characters and not bytes. Text
// outside ASCII can therefore be larger in bytes.
const Schema ImportPreviewRequest("ImportPreviewRequest", {
    // The file's text exactly as sent: its checksum is of these bytes.
    text("csv_text").len(1, CSV_TEXT_MAX_CHARACTERS).as_sent(),
    text("source_name").len(1, 240).def("quillmarrow-import.csv"),
    map_of("enrichments", map_of("enrichment", text("value"))).def(JsonObject{}),
});

const Schema ImportConfirmRequest("ImportConfirmRequest", {text("stage_id").len(1, 80)});

// marked_at is held to 10 to 80 characters, 10 being the length of YYYY-MM-DD. Its form as a time
// is not checked here.
const Schema ManualMarkRequest("ManualMarkRequest", {
    positive("underlying_price"),
    nonnegative("option_mark"),
    number("implied_volatility").gt(0).le(10).opt(),
    text("marked_at").len(10, 80),
    fee("estimated_close_fees"),
    fee("estimated_assignment_fees"),
    fee("estimated_sale_fees"),
    text("note").max_len(500).def(""),
});

const Schema ExposureWhatIfRequest("ExposureWhatIfRequest", {list_of("mutations", object("mutation")).items(1, 100)});

// The curve's ends are text, so this table sets no numeric range on them. The number of steps is
// bounded here, from 2 to 101.
const Schema ExposureScenarioRequest("ExposureScenarioRequest", {
    text_map("ticker_shocks"),
    text_map("sector_shocks"),
    text_map("volatility_shifts"),
    date("as_of_date"),
    free_text("curve_ticker", 12),
    text("curve_start").def("-0.30"),
    text("curve_end").def("0.30"),
    integer("curve_steps").between(2, 101).def(13),
});

const Schema PortfolioClassificationRequest("PortfolioClassificationRequest", {
    text("sector").len(1, 120),
    text("asset_class").len(1, 120),
});

const Schema PortfolioScenarioRequest("PortfolioScenarioRequest", {
    text("name").len(1, 160),
    text_map("ticker_shocks"),
    text_map("sector_shocks"),
    date("forward_date").opt(),
});

// The base scenario plus the version the client last saw. Versions begin at 1, so 0 is refused.
const Schema PortfolioScenarioUpdateRequest =
    PortfolioScenarioRequest.extend("PortfolioScenarioUpdateRequest", {integer("expected_version").ge(1)});

const Schema PortfolioScenarioRunRequest("PortfolioScenarioRunRequest", {date("as_of_date").opt()});

const Schema PortfolioTargetsRequest("PortfolioTargetsRequest", {
    text_map("ticker"),
    text_map("sector"),
    text("drift_threshold"),
    text("loss_tolerance_budget").opt(),
});

const Schema MarketDataRefreshRequest("MarketDataRefreshRequest", {
    list_of("tickers", text("ticker")).max_items(500).opt(),
});

// The fee's default is the text "0" and not a number, which keeps the exact-text form that the
// amounts have.
const Schema CryptoBuyRequest("CryptoBuyRequest", {
    crypto_amount("quantity"),
    crypto_amount("price"),
    crypto_amount("fees").def("0"),
    date("acquired_at").opt(),
    free_text("venue", 120),
});

const Schema CryptoSellRequest("CryptoSellRequest", {
    crypto_amount("quantity"),
    crypto_amount("price"),
    crypto_amount("fees").def("0"),
    lot_ids(),
    date("sold_at").opt(),
    free_text("venue", 120),
});

const Schema CryptoTransferInRequest("CryptoTransferInRequest", {
    crypto_amount("quantity"),
    crypto_amount("cost_total"),
    date("acquired_at").opt(),
    free_text("source", 120),
});

const Schema CryptoTransferOutRequest("CryptoTransferOutRequest", {
    crypto_amount("quantity"),
    lot_ids(),
    date("sent_at").opt(),
    free_text("destination", 120),
});

const Schema CryptoFeeRequest("CryptoFeeRequest", {
    crypto_amount("quantity"),
    lot_ids(),
    date("paid_at").opt(),
    free_text("reason", 240),
});

const Schema CryptoUndoRequest("CryptoUndoRequest", {reason()});

const Schema ProviderCredentialRequest("ProviderCredentialRequest", {text("credential").len(8, 4096)});
const Schema IntelligenceConfirmRequest("IntelligenceConfirmRequest", {object("draft")});
// Built on first use: the analysis request's vocabularies are another
// file's globals, not yet made while this file's globals are.
const Schema& IntelligenceRefreshRequest() {
  // A static inside the function is made once, on the first call, and lives to the end of the
  // program, so the returned reference and the pointer in all() stay good.
  static const Schema schema("IntelligenceRefreshRequest",
                             {text("brief_id").len(1, 128), nested("request", intelligence::analysis_request_schema())});
  return schema;
}
const Schema IntelligenceRefreshAcceptRequest("IntelligenceRefreshAcceptRequest",
                                              {text("brief_id").len(1, 128), text("refresh_id").len(1, 128),
                                               object("draft")});

const Schema ResearchRecordRequest("ResearchRecordRequest", {object("record")});
const Schema ResearchUpdateRequest("ResearchUpdateRequest",
                                   {integer("expected_version").ge(Decimal(1)), object("changes")});
const Schema ResearchReviewRequest("ResearchReviewRequest",
                                   {integer("expected_version").ge(Decimal(1)), text("next_action").len(1, 2000)});
const Schema CatalystResolveRequest("CatalystResolveRequest",
                                    {integer("expected_version").ge(Decimal(1)),
                                     list_of("resolution_evidence", text("resolution_evidence")).items(1, 100)});
// The file's text arrives byte for byte: nothing of it is trimmed.
const Schema ResearchImportPreviewRequest(
    "ResearchImportPreviewRequest",
    {choice("format_id", {"source-intake-jsonl", "thesis-card-markdown", "catalyst-tracker-json"}),
     text("source_name").len(1, 240), text("source_text").len(1, 10'000'000),
     integer("source_size").between(Decimal(1), Decimal(10'000'000)), integer("source_last_modified_ms").ge(Decimal(0))},
    false);
const Schema ResearchImportConfirmRequest("ResearchImportConfirmRequest",
                                          {text("stage_id").len(1, 80),
                                           map_of("resolutions", choice("resolution", {"version", "skip"}))
                                               .def(JsonObject{})});

// Nothing ties this list to the definitions: a schema added above is missing from it until it is
// entered by hand. The pointers refer to objects that live as long as the program, and the caller
// does not own them.
std::vector<const Schema*> all() {
  return {&PositionSizeRequest,
          &FiRequest,
          &SharePositionRequest,
          &ShareEditRequest,
          &OptionPositionRequest,
          &OptionEditRequest,
          &WheelEventRequest,
          &UndoRequest,
          &AccountSplitRequest,
          &RollRequest,
          &RollLegRequest,
          &MultiLegRollRequest,
          &TradeRequest,
          &TradeCloseRequest,
          &TradeEditRequest,
          &AppearanceSettingsRequest,
          &NotificationSettingsRequest,
          &OnboardingSettingsRequest,
          &TickerIntelligenceSettingsRequest,
          &FeaturesRequest,
          &SettingsRequest,
          &NotificationAgentRequest,
          &ScenarioRequest,
          &OperatingPolicyRequest,
          &BookPolicyEvaluationRequest,
          &DecisionCreateRequest,
          &DecisionCompleteRequest,
          &ReviewCompleteRequest,
          &ImportPreviewRequest,
          &ImportConfirmRequest,
          &ManualMarkRequest,
          &ExposureWhatIfRequest,
          &ExposureScenarioRequest,
          &PortfolioClassificationRequest,
          &PortfolioScenarioRequest,
          &PortfolioScenarioUpdateRequest,
          &PortfolioScenarioRunRequest,
          &PortfolioTargetsRequest,
          &MarketDataRefreshRequest,
          &CryptoBuyRequest,
          &CryptoSellRequest,
          &CryptoTransferInRequest,
          &CryptoTransferOutRequest,
          &CryptoFeeRequest,
          &CryptoUndoRequest,
          &ProviderCredentialRequest,
          &IntelligenceConfirmRequest,
          &IntelligenceRefreshRequest(),
          &IntelligenceRefreshAcceptRequest,
          &ResearchRecordRequest,
          &ResearchUpdateRequest,
          &ResearchReviewRequest,
          &CatalystResolveRequest,
          &ResearchImportPreviewRequest,
          &ResearchImportConfirmRequest};
}

}  // namespace marrowkit::service::schemas
