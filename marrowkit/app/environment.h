#pragma once
// What the program knows about itself: the version values, the environment
// names it reads (with the older names still accepted), which edition is
// running and which features that edition leaves out, and the product
// directory.
//
// Writes no file and takes no lock. Process-wide state, safe for concurrent
// use: the set of older environment names already warned about (one warning
// per older name per process) and the remembered answer of the Store-package
// test (made once per process). Every other answer follows the environment
// at the time of the call.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/env.h"

namespace marrowkit::app {

// --- Version -----------------------------------------------------------------

inline constexpr std::string_view VERSION = "1.19";
inline constexpr std::string_view BUNDLE_SHORT_VERSION = "1.19";
inline constexpr std::string_view BUNDLE_BUILD_VERSION = "20261005.2";
inline constexpr std::string_view BUNDLE_IDENTIFIER = "com.quillmarrow.app";
// Recipient of the feedback e-mail; a build can set its own with
// -DQUILLMARROW_FEEDBACK_ADDRESS="...".
#ifdef QUILLMARROW_FEEDBACK_ADDRESS
inline constexpr std::string_view FEEDBACK_ADDRESS = QUILLMARROW_FEEDBACK_ADDRESS;
#else
inline constexpr std::string_view FEEDBACK_ADDRESS = "feedback@quillmarrow.app";
#endif

// --- Editions ----------------------------------------------------------------

inline constexpr std::string_view MICROSOFT_STORE = "microsoft_store";
inline constexpr std::string_view DIRECT_DOWNLOAD = "direct_download";
inline constexpr std::string_view STORE_MARKER_NAME = "store-edition.txt";

inline constexpr std::string_view CONNECTORS_LEFT_OUT_MESSAGE =
    "Connectors are not in the Microsoft Store edition; the direct download from the website has them.";
inline constexpr std::string_view MARKET_DATA_LEFT_OUT_MESSAGE =
    "Live quotes are not in this version: their only source does not allow use in a paid app. Enter prices "
    "yourself.";
inline constexpr std::string_view AI_RESEARCH_LEFT_OUT_MESSAGE = "Ticker Intelligence is not in this version.";

// Feature name → the sentence shown for it, in the order the features are listed.
using LeftOutFeatures = std::vector<std::pair<std::string, std::string>>;

// What each edition leaves out (LEFT_OUT), and what every packaged build of
// either edition leaves out (SHIPPED_LEFT_OUT).
LeftOutFeatures edition_left_out(std::string_view edition);
LeftOutFeatures shipped_left_out();

// The edition, QUILLMARROW_EDITION read through `environment` (a Store
// package is always the Store edition).
std::string current_edition(const platform::EnvironmentReader& environment);
// Whether the process runs with an MSIX package identity (Windows only).
bool has_package_identity();
// Whether a regular file "store-edition.txt" lies beside the executable
// (its path made absolute, links resolved). Default: the running executable.
bool store_marker_present(std::optional<std::filesystem::path> executable = std::nullopt);
// The running executable's path (empty when it cannot be found).
std::filesystem::path running_executable();
// Replaces the remembered Store-package answer (tests); nothing: work it out again.
void override_store_package_for_testing(std::optional<bool> answer);

// The variables below are read through `environment` (the Env's reader).
// A packaged build: one compiled with MARROWKIT_PACKAGED_BUILD, or one whose
// launcher set QUILLMARROW_PACKAGED (1, true, yes or on).
bool packaged_build(const platform::EnvironmentReader& environment);
// Never in a build compiled with MARROWKIT_PACKAGED_BUILD; else
// QUILLMARROW_DEV_FEATURES, trimmed, is "1" (whatever QUILLMARROW_PACKAGED says).
bool dev_features(const platform::EnvironmentReader& environment);
// The current edition's left-out features, plus the shipped ones unless
// dev_features(). Evaluated at each call.
LeftOutFeatures left_out(const platform::EnvironmentReader& environment);
// {name, left_out}: left_out an object feature → sentence.
Json summary(const platform::EnvironmentReader& environment);

}  // namespace marrowkit::app
