// Placeholders until each part is built.
#include <stdexcept>

#include "marrowkit/imports/adapters.h"
#include "marrowkit/imports/current_state.h"
#include "marrowkit/imports/history.h"
#include "marrowkit/imports/messages.h"
#include "marrowkit/imports/preview.h"
#include "marrowkit/imports/stage.h"
#include "marrowkit/imports/template_cells.h"

namespace marrowkit::imports {
namespace {
// The attribute lets the functions below that return a value end without a return statement:
// control does not come back from this call. If it could return, running off the end of such a
// function would be undefined behaviour.
[[noreturn]] void pending() { throw std::logic_error("import previews are not built yet"); }
}  // namespace

// Parameters are unnamed because they are not read, but their types must still match the header. A
// free function whose types drift would compile as a new overload and leave the declared one
// undefined at link time.
std::string one_cell_header_message(std::string_view) { pending(); }
std::string missing_columns_message(std::string_view, const std::vector<std::string>&) { pending(); }
std::string ambiguous_comma_message(std::string_view, std::string_view, std::string_view) { pending(); }
std::string ambiguous_point_message(std::string_view, std::string_view, std::string_view) { pending(); }
std::string unrecorded_trade_message(std::string_view) { pending(); }
std::string explicit_values_message(const std::vector<std::string>&) { pending(); }
std::string implied_option_type_message(std::string_view, std::string_view) { pending(); }
std::string event_recorded_message(std::string_view) { pending(); }
std::string archived_history_message(std::string_view) { pending(); }
std::string expired_early_message(std::string_view) { pending(); }
std::string earlier_than_record_message(std::string_view, std::string_view) { pending(); }
std::string archived_current_state_message(std::string_view) { pending(); }

std::filesystem::path staging_dir() { pending(); }
// Throws instead of answering false, so a caller cannot take the result for "not a stage id".
bool is_stage_id(std::string_view) { pending(); }
std::filesystem::path stage_path(std::string_view) { pending(); }
Json read_stage(std::string_view) { pending(); }
Json annotate_stage(std::string_view, const JsonObject&) { pending(); }
bool stage_expired(const Json&, SysTime) { pending(); }
// Fails loudly: a plain return from a void function would look like a stage that had been written.
void write_stage(const JsonObject&) { pending(); }
void sweep_stages(SysTime) { pending(); }

std::string first_non_blank_line(std::string_view) { pending(); }
std::string header_separator(std::string_view, const std::vector<std::string>&) { pending(); }
std::string header_problem(const std::vector<std::string>&, const std::vector<std::string>&, std::string_view) { pending(); }
bool header_reads_as_one_cell(const std::vector<std::string>&, const std::vector<std::string>&) { pending(); }
std::string spreadsheet_number(std::string_view, std::string_view) { pending(); }
// The row is taken by value, so a caller that moves its object in has given it up even though the
// call throws.
JsonObject spreadsheet_row(JsonObject, const std::vector<std::string>&, std::string_view) { pending(); }
// The vector behind the last pointer is left as the caller had it, since the throw comes before
// any use of it.
std::vector<ReaderRow> read_template_rows(std::string_view, const std::vector<std::string>&,
                                          const std::vector<std::string>&, std::string_view,
                                          std::string_view, std::vector<std::string>*) { pending(); }

// The pointer is not dereferenced, so null and a real object end in the same exception.
std::vector<ReaderRow> HistoryTemplateAdapter::rows(std::string_view, const JsonObject*) const { pending(); }
bool HistoryTemplateAdapter::has_currency_column(std::string_view) const { pending(); }
std::vector<ReaderRow> LegacyTemplateAdapter::rows(std::string_view, const JsonObject*) const { pending(); }
std::string normalized_header_name(std::string_view) { pending(); }
// The caller gets an exception here and not a null adapter, so a null check alone does not catch
// this case.
std::unique_ptr<ImportAdapter> detect_adapter(std::string_view) { pending(); }

std::string_view currency_field_name(std::string_view) { pending(); }
Json CurrentStatePosition::to_json() const { pending(); }
CurrentStatePosition CurrentStatePosition::from_json(const Json&) { pending(); }
CurrentStatePosition parse_current_state_row(const JsonObject&, std::int64_t) { pending(); }
std::optional<Json> existing_context(std::string_view) { pending(); }
// The two overloads differ in their first argument, a parsed position or its Json, and each needs
// a definition of its own.
bool matches_existing(const CurrentStatePosition&, const Json&) { pending(); }
bool matches_existing(const Json&, const Json&) { pending(); }
JsonObject foreign_currency_hints(const JsonObject&, const JsonObject&, std::string_view) { pending(); }
Json build_imported_state(const CurrentStatePosition&, std::string_view) { pending(); }
Json build_imported_state(const Json&, std::string_view) { pending(); }

Json parse_history_row(const JsonObject&, std::int64_t) { pending(); }
std::vector<ReaderRow> replay_order(std::vector<ReaderRow>) { pending(); }
std::optional<std::string> history_currency_problem(const JsonObject&, std::string_view) { pending(); }
// None of these functions calls another. Once a body here does real work, it can still throw this
// logic_error through any neighbour it calls that still ends in pending().
HistoryPreview preview_history_rows(const std::vector<ReaderRow>&, bool, bool, const SetAsides&, std::string_view) { pending(); }
std::string checksum_with_set_asides(std::string_view, std::vector<std::pair<std::string, std::string>>) { pending(); }

// A definition that moves to another source file must leave this one in the same change, or the
// linker finds the function defined twice.
Json preview_csv_import(std::string_view, std::string_view, const ImportAdapter*, const JsonObject*, const SetAsides&) { pending(); }
std::string intake_checksum(std::string_view, const JsonObject*) { pending(); }
std::string display_currency() { pending(); }
std::string history_import_template() { pending(); }
std::string import_template() { pending(); }

}  // namespace marrowkit::imports
