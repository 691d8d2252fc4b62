#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace extension::card_reader::utils {

// One command APDU.
using Command = std::vector<std::uint8_t>;

// KZNO card: SELECT of its application, then READ RECORD 1 of short file 2 with expected length 00 (the card
// answers 6C xx with the record's true length, which the final command asks for).
inline const std::vector<Command> KZNO_CARD_COMMANDS = {
    {0x00, 0xA4, 0x04, 0x00, 0x0C, 0xFA, 0xCD, 0x00, 0x03, 0x57, 0xFF, 0x53, 0x6F, 0x63, 0x49, 0x44, 0x01},
    {0x00, 0xB2, 0x01, 0x14, 0x00},
};

// RK card: SELECT of its application, then READ RECORD 1 of short file 1 with expected length 00.
inline const std::vector<Command> RK_CARD_COMMANDS = {
    {0x00, 0xA4, 0x04, 0x00, 0x09, 0xA0, 0x00, 0x00, 0x04, 0x99, 0x99, 0xD6, 0x43, 0x20},
    {0x00, 0xB2, 0x01, 0x0C, 0x00},
};

// MHI card: SELECT "foms_root", SELECT "FOMS_ID", SELECT file 02 01, READ BINARY of the 3-byte head.
inline const std::vector<Command> MHI_CARD_COMMANDS = {
    {0x00, 0xA4, 0x04, 0x0C, 0x09, 0x66, 0x6F, 0x6D, 0x73, 0x5F, 0x72, 0x6F, 0x6F, 0x74},
    {0x00, 0xA4, 0x04, 0x0C, 0x07, 0x46, 0x4F, 0x4D, 0x53, 0x5F, 0x49, 0x44},
    {0x00, 0xA4, 0x02, 0x0C, 0x02, 0x02, 0x01},
    {0x00, 0xB0, 0x00, 0x00, 0x03},
};

// The fixed first four bytes of each card type's final command; the fifth, the expected length, comes
// from the answer to the last listed command.
inline constexpr std::array<std::uint8_t, 4> KZNO_FINAL_COMMAND_HEAD = {0x00, 0xB2, 0x01, 0x14};
inline constexpr std::array<std::uint8_t, 4> RK_FINAL_COMMAND_HEAD = {0x00, 0xB2, 0x01, 0x0C};
inline constexpr std::array<std::uint8_t, 4> MHI_FINAL_COMMAND_HEAD = {0x00, 0xB0, 0x00, 0x00};

// A final command: the head followed by the expected length.
inline Command FinalCommand(const std::array<std::uint8_t, 4>& head, std::uint8_t expectedLength) {
  return {head[0], head[1], head[2], head[3], expectedLength};
}

}  // namespace extension::card_reader::utils
