#include "extension/scanner/utils/chars.h"

namespace extension::scanner::utils {

// Three places differ from what one would guess: "‘" (U+2018, not the apostrophe) at 3, Ё between Е and Ж,
// and Ь Ъ Ы rather than the alphabetical Ъ Ы Ь. Barcodes are written with exactly this table.
const std::array<std::string_view, 64> NAME_ALPHABET = {
    " ", ".", "-", "\u2018", "0", "1", "2", "3",  //
    "4", "5", "6", "7",      "8", "9", "А", "Б",  //
    "В", "Г", "Д", "Е",      "Ё", "Ж", "З", "И",  //
    "Й", "К", "Л", "М",      "Н", "О", "П", "Р",  //
    "С", "Т", "У", "Ф",      "Х", "Ц", "Ч", "Ш",  //
    "Щ", "Ь", "Ъ", "Ы",      "Э", "Ю", "Я", "*",  //
    "*", "*", "*", "*",      "*", "*", "*", "*",  //
    "*", "*", "*", "*",      "*", "*", "*", "|",  //
};

}  // namespace extension::scanner::utils
