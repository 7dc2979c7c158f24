#include "marrowkit/imports/messages.h"

#include <fmt/format.h>

namespace marrowkit::imports {

namespace {
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}
}  // namespace

std::string one_cell_header_message(std::string_view shown) {
  return fmt::format(
      "This file separates its cells with {}, so its header reads as one cell. Save it again as "
      "CSV with commas or semicolons between cells, then choose it again.",
      shown);
}

std::string missing_columns_message(std::string_view kind, const std::vector<std::string>& names) {
  return fmt::format("Missing {} columns: {}.", kind, joined(names));
}

std::string ambiguous_comma_message(std::string_view cell, std::string_view without_comma,
                                    std::string_view as_point) {
  return fmt::format(
      "{} could be {} or {}: write it without the comma, or as {} if that is what it is.", cell,
      without_comma, as_point, as_point);
}

std::string ambiguous_point_message(std::string_view cell, std::string_view without_point,
                                    std::string_view as_comma) {
  return fmt::format(
      "{} could be {} or {}: write {} for the whole number, or {} with a decimal comma.", cell,
      without_point, as_comma, without_point, as_comma);
}

std::string unrecorded_trade_message(std::string_view kind) {
  return fmt::format("The wheel does not record this kind of trade ({}).", kind);
}

std::string explicit_values_message(const std::vector<std::string>& names) {
  return fmt::format("Explicit values are required for: {}.", joined(names));
}

std::string implied_option_type_message(std::string_view event_type, std::string_view option_type) {
  return fmt::format("{} requires option_type={}.", event_type, option_type);
}

std::string event_recorded_message(std::string_view event_id) {
  return fmt::format("Event {} is already recorded; skipped.", event_id);
}

std::string archived_history_message(std::string_view ticker) {
  return fmt::format(
      "{} is archived in your records, where imported events would stay hidden. If it belongs, "
      "record it in Positions, which reopens it.",
      ticker);
}

std::string expired_early_message(std::string_view expiry) {
  return fmt::format("This option expires on {}; it can't be marked expired before then.", expiry);
}

std::string earlier_than_record_message(std::string_view ticker, std::string_view last_day) {
  return fmt::format(
      "{} already has events up to {}; an earlier event is never inserted mid-history. Record it "
      "by hand if it belongs.",
      ticker, last_day);
}

std::string archived_current_state_message(std::string_view ticker) {
  return fmt::format(
      "{} is archived in your records, and an import never replaces an archived record. Bring it "
      "back in Positions and record it there, or leave this row out.",
      ticker);
}

}  // namespace marrowkit::imports
