/*
 * Holds the connectors' user-facing wording as compile-time text, apart from the code that decides
 * when to show it. Words in braces are part of the plain text, and the compiler does not check
 * them: renaming one here means changing the code that fills it as well. Long sentences are split
 * into adjacent literals that the compiler joins without a gap, so each piece but the last ends in
 * a space. Being inline, each constant is one object however many sources include it.
 */
#pragma once
// Every sentence the crypto exchange connectors say to the user.
// Placeholders are filled by the functions that say them.

#include <string_view>

namespace marrowkit::exchanges {

// ------------------------------------------------------------ keys
inline constexpr std::string_view PASTE_WHOLE_KEY_MESSAGE =
    "Paste the whole private key, including its BEGIN and END lines.";
inline constexpr std::string_view NOT_PEM_MESSAGE = "The private key is not valid PEM.";

// ------------------------------------------------------------ fetch
inline constexpr std::string_view LIBRARY_MISSING_MESSAGE =
    "The crypto exchange connectors need the exchange client library, which this build does not include.";
inline constexpr std::string_view CLIENT_MISSING_MESSAGE =
    "{name} needs an exchange client that this build does not include.";
inline constexpr std::string_view EXCHANGE_FAILED_MESSAGE = "The exchange refused or failed the request ({type}).";
// The all-or-nothing case: with too many trades to read, the whole fetch is given up. Staging a
// part would let the next fetch start after trades nobody has seen.
inline constexpr std::string_view TRADE_PAGES_MESSAGE =
    "{name} lists more trades since the last confirmed fetch than one fetch reads ({pages} pages of {size}); "
    "nothing was staged, so no trade is skipped.";
// The counterpart that keeps a part: the preview is whole up to {until}, so confirming it gives
// the next fetch a sound place to start. {fetch_word} is filled in apart from the number so that
// the noun can agree with it.
inline constexpr std::string_view TRADES_MORE_REMAIN_NOTICE =
    "{name} lists more trades than one fetch reads. This preview holds what happened up to {until}; confirm it, "
    "then fetch again to go on from there. About {fetches} more {fetch_word} at this pace bring the history up to "
    "today.";
inline constexpr std::string_view TRANSFERS_CUT_MESSAGE =
    "{name} answered only part of the {what} since the last confirmed fetch; nothing was staged, so none is "
    "skipped.";

// ------------------------------------------------------------ events
inline constexpr std::string_view QUOTE_SIZED_FILL_MESSAGE =
    "Coinbase fill {id} ({market}, {time}) gives its size in {quote} but no price to turn that into {base}, so it "
    "is set aside and the rest goes through. Record it by hand under Crypto if it belongs.";
inline constexpr std::string_view NO_SIDE_MESSAGE = "The exchange did not say whether this trade was a buy or a sale.";
// One value serves both halves: a trade entered as worth 500 becomes a sale for 500 and a purchase
// for 500.
inline constexpr std::string_view SWAP_MESSAGE =
    "Enter what this {market} trade was worth in your currency; it is recorded as a sale and a purchase at that "
    "value.";
inline constexpr std::string_view DEPOSIT_MESSAGE =
    "Enter the cost these coins carried before they arrived; the exchange does not know it.";
// Tells the user of a known gap in the cost: a purchase at 100 EUR with a fee of 2 USD is recorded
// at 100 EUR, without the fee.
inline constexpr std::string_view DROPPED_FIAT_FEE_NOTICE =
    "The fee of {cost} {currency} on {market} trade {id} is not recorded, because it is in another currency than "
    "the trade's price; the recorded cost of that trade is lower by it.";
inline constexpr std::string_view TRANSFERS_NOT_READ_NOTICE =
    "This fetch does not read {name} deposits and withdrawals, nor purchases and sales that {name} does not list "
    "among its trades (such as those made in its app); record them in the crypto ledger by hand.";
inline constexpr std::string_view UNREAD_ACTIVITY_NOTICE =
    "{name} also lists activity that this fetch does not read ({types}); record it in the crypto ledger by hand.";
inline constexpr std::string_view ALREADY_RECORDED_MESSAGE = "Already recorded.";
inline constexpr std::string_view SWAP_OVERSPEND_MESSAGE =
    "This swap would give up more {coin} than the ledger holds ({holding}).";
inline constexpr std::string_view OVERSPEND_MESSAGE = "This would take more {coin} than the ledger holds ({holding}).";
// An event that would grow its coin's record past what can be opened again
// (every event keeps copies of the coin's lots), when no event of that coin
// in this fetch fits any more.
inline constexpr std::string_view RECORD_FULL_MESSAGE =
    "Recorded, this would grow the {coin} record past {size}, more than quillmarrow can open again: every event "
    "keeps a copy of the coin's lots. Record these events by hand, combined into fewer entries.";
// The two halves of a swap are separate records, so one can exist without the other. The value has
// to be given again to complete the pair.
inline constexpr std::string_view SWAP_LEG_MISSING_MESSAGE =
    "The sale half of this swap is recorded but its purchase half is not; enter its value again to record the rest.";

// ------------------------------------------------------------ stages
inline constexpr std::string_view STAGE_NOT_FOUND_MESSAGE = "Crypto import preview was not found.";
inline constexpr std::string_view OTHER_EXCHANGE_MESSAGE = "This preview came from a different exchange.";
inline constexpr std::string_view STAGE_EXPIRED_MESSAGE =
    "This crypto import preview has expired. Fetch again; nothing was recorded.";
inline constexpr std::string_view SWAP_VALUE_MESSAGE = "Enter what this swap was worth as a number above zero.";
inline constexpr std::string_view SWAP_QUANTITY_MESSAGE = "This swap has no quantity on one of its sides.";
inline constexpr std::string_view SWAP_SYMBOL_MESSAGE = "One coin of this swap is not a crypto symbol the ledger takes.";
// The unit price is the value divided by that side's quantity, so a tiny quantity can push it over
// the limit: 100 for 0.0000001 of a coin makes 1,000,000,000 a coin.
inline constexpr std::string_view SWAP_PRICE_MESSAGE =
    "At this value one side of the swap would have a unit price above what the ledger takes.";

}  // namespace marrowkit::exchanges
