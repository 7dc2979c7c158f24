#pragma once
// Every request body of the local API's routes, declared once (schema.h
// gives the rules they share). Each schema is named as the routes name it;
// routes pass the validated JSON form on (dates as YYYY-MM-DD text, decimals
// and crypto amounts as exact text).
//
// Money, price and fee fields are bounded at 1,000,000,000 unless a schema
// says otherwise. `TickerModel` schemas begin with a `ticker` normalised by
// normalize_ticker. Shocks, shifts, curve bounds, target weights and
// thresholds stay decimal text; their operations validate them.

#include <vector>

#include "marrowkit/service/schema.h"

namespace marrowkit::service::schemas {

// Calculators.
extern const core::Schema PositionSizeRequest;
extern const core::Schema FiRequest;

// Wheel positions and rolls.
extern const core::Schema SharePositionRequest;
extern const core::Schema ShareEditRequest;
extern const core::Schema OptionPositionRequest;
extern const core::Schema OptionEditRequest;
extern const core::Schema WheelEventRequest;
extern const core::Schema UndoRequest;
extern const core::Schema AccountSplitRequest;
extern const core::Schema RollRequest;
extern const core::Schema RollLegRequest;
extern const core::Schema MultiLegRollRequest;

// Trade journal.
extern const core::Schema TradeRequest;
extern const core::Schema TradeCloseRequest;
extern const core::Schema TradeEditRequest;

// Settings (every field optional; the routes pass on only the keys sent).
extern const core::Schema AppearanceSettingsRequest;
extern const core::Schema NotificationSettingsRequest;
extern const core::Schema OnboardingSettingsRequest;
extern const core::Schema TickerIntelligenceSettingsRequest;
extern const core::Schema FeaturesRequest;
extern const core::Schema SettingsRequest;
extern const core::Schema NotificationAgentRequest;

// The consequence comparison, the operating policy and decisions.
extern const core::Schema ScenarioRequest;
extern const core::Schema OperatingPolicyRequest;
extern const core::Schema BookPolicyEvaluationRequest;
extern const core::Schema DecisionCreateRequest;
extern const core::Schema DecisionCompleteRequest;
extern const core::Schema ReviewCompleteRequest;

// Imports.
// The longest CSV text an import preview takes, in characters.
inline constexpr std::size_t CSV_TEXT_MAX_CHARACTERS = 10000000;
extern const core::Schema ImportPreviewRequest;
extern const core::Schema ImportConfirmRequest;

// Marks, exposure, classifications, the scenario library, targets, market data.
extern const core::Schema ManualMarkRequest;
extern const core::Schema ExposureWhatIfRequest;
extern const core::Schema ExposureScenarioRequest;
extern const core::Schema PortfolioClassificationRequest;
extern const core::Schema PortfolioScenarioRequest;
extern const core::Schema PortfolioScenarioUpdateRequest;
extern const core::Schema PortfolioScenarioRunRequest;
extern const core::Schema PortfolioTargetsRequest;
extern const core::Schema MarketDataRefreshRequest;

// Crypto and provider credentials.
extern const core::Schema CryptoBuyRequest;
extern const core::Schema CryptoSellRequest;
extern const core::Schema CryptoTransferInRequest;
extern const core::Schema CryptoTransferOutRequest;
extern const core::Schema CryptoFeeRequest;
extern const core::Schema CryptoUndoRequest;
extern const core::Schema ProviderCredentialRequest;

// Ticker Intelligence (the draft travels as a free object, checked by the
// draft schema at confirmation; the refresh's analysis request is
// intelligence::analysis_request_schema()).
extern const core::Schema IntelligenceConfirmRequest;
const core::Schema& IntelligenceRefreshRequest();
extern const core::Schema IntelligenceRefreshAcceptRequest;

// Research records, their changes and research imports.
extern const core::Schema ResearchRecordRequest;
extern const core::Schema ResearchUpdateRequest;
extern const core::Schema ResearchReviewRequest;
extern const core::Schema CatalystResolveRequest;
extern const core::Schema ResearchImportPreviewRequest;
extern const core::Schema ResearchImportConfirmRequest;

// Every schema above, in this order.
std::vector<const core::Schema*> all();

}  // namespace marrowkit::service::schemas
