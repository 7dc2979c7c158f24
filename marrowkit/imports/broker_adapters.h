#pragma once
// The four broker export readers: an Interactive Brokers Activity statement
// or Flex query CSV of open positions, and the transaction exports of
// DEGIRO, Trading 212 and Trade Republic, from which each holding is worked
// out by netting every purchase and sale of an instrument. Each yields
// current-state rows through the legs and pairing of broker_files.h, and
// accepts the preview's enrichments so that a ticker the user confirmed for a
// row pairs that holding with its calls.
//
// A reader never guesses what its export does not say: an unusable ticker, a
// fractional holding, unknown fees or an unreadable option contract becomes a
// row that asks for the value, with a hint. Closed, long-option and
// short-stock positions, other asset classes, cash rows and dividends leave
// no trace. An unreadable IBKR, DEGIRO or Trading 212 number refuses the
// whole preview; Trade Republic numbers that do not read are left out.
//
// Exports are read as the brokers write them: IBKR's Long/Short Open
// Positions sections, lot detail (only the Summary row counts), Flex header
// and trailer records and several sections each under its own header, the
// cost as CostBasisPrice; every fee column of DEGIRO (AutoFX included, fills
// of one order sharing its fee) and Trading 212 (older "(GBP)" names
// included); pence ("GBp") kept apart from pounds; Trading 212 stock splits
// and distributions; Trade Republic's English, German and Dutch headers and
// order types, each amount read by its own form (a file may mix "1.234,56"
// and "1234.56"; one that reads two ways asks with both readings); IBKR
// class shares written with a blank ("BRK B" is BRK.B). DEGIRO exports are read in every language
// DEGIRO writes them in, and their fees by their own arithmetic: where a
// fill's Total is its Value plus its AutoFX fee plus its transaction fee,
// an empty fee cell is no fee; where it is not, the holding asks. A
// holding still held carries its purchases' fees in proportion to the
// shares still held (a short option its sales' fees), never a sale's, and
// its question says so. What a reader cannot read
// without guessing is asked for (a purchase without its amount or price, an
// option contract of another size than 100 shares), or the file is refused
// with a sentence.
//
// Every reader splits cells with its `delimiter` when the format detection
// set one (the separator it recognised the header under); DEGIRO and Trade
// Republic otherwise choose between ";" and "," from the first line.
//
// Readers hold no state beyond their attributes; no file, no lock.

#include <string>
#include <string_view>
#include <vector>

#include "marrowkit/imports/adapters.h"

namespace marrowkit::imports {

inline constexpr std::string_view IBKR_ADAPTER_NAME = "ibkr-current-state-v1";
inline constexpr std::string_view DEGIRO_ADAPTER_NAME = "degiro-current-state-v1";
inline constexpr std::string_view TRADING212_ADAPTER_NAME = "trading212-current-state-v1";
inline constexpr std::string_view TRADE_REPUBLIC_ADAPTER_NAME = "trade-republic-current-state-v1";

class BrokerAdapter : public ImportAdapter {
 public:
  bool accepts_enrichments() const override { return true; }
};

class IBKRActivityAdapter : public BrokerAdapter {
 public:
  std::string name() const override { return std::string(IBKR_ADAPTER_NAME); }
  std::vector<ReaderRow> rows(std::string_view csv_text, const JsonObject* enrichments = nullptr) const override;
};

class DEGIROTransactionsAdapter : public BrokerAdapter {
 public:
  std::string name() const override { return std::string(DEGIRO_ADAPTER_NAME); }
  std::vector<ReaderRow> rows(std::string_view csv_text, const JsonObject* enrichments = nullptr) const override;
};

class Trading212Adapter : public BrokerAdapter {
 public:
  std::string name() const override { return std::string(TRADING212_ADAPTER_NAME); }
  std::vector<ReaderRow> rows(std::string_view csv_text, const JsonObject* enrichments = nullptr) const override;
};

class TradeRepublicAdapter : public BrokerAdapter {
 public:
  std::string name() const override { return std::string(TRADE_REPUBLIC_ADAPTER_NAME); }
  std::vector<ReaderRow> rows(std::string_view csv_text, const JsonObject* enrichments = nullptr) const override;
};

// The header tests of the detection, over normalised header cells: each
// required column has one of its names among them.
bool degiro_header(const std::vector<std::string>& normalized_cells);
bool trading212_header(const std::vector<std::string>& normalized_cells);
bool trade_republic_header(const std::vector<std::string>& normalized_cells);

// The first word of a DEGIRO product name when it is a usable ticker.
std::optional<std::string> degiro_ticker_guess(std::string_view product);

}  // namespace marrowkit::imports
