// CRC32C (the Castagnoli polynomial, as iSCSI, ext4 and most storage formats use it), the
// checksum of every segment file: table-driven, eight bytes a step (slicing-by-8), so that
// verifying a segment reads at about memory speed without a hardware instruction or a library.
//
//   uint32_t crc = index::Crc32c(data, size);              // of one buffer
//   crc = index::Crc32c(more, more_size, crc);             // continued over the next bytes
//
// Crc32c("123456789") == 0xE3069283. Stateless apart from the constant tables: safe for
// concurrent use; never throws.
#ifndef VEVUVUVIRIV_NATIVE_INDEX_CRC32C_H_
#define VEVUVUVIRIV_NATIVE_INDEX_CRC32C_H_

#include <array>    // the tables
#include <cstddef>  // size_t
#include <cstdint>  // uint32_t, uint64_t, uint8_t
#include <cstring>  // std::memcpy

namespace vevu::index {

namespace crc_detail {

// table[0] is the byte-at-a-time table of the reflected polynomial; table[k][b] is the CRC of
// byte b followed by k zero bytes, which lets one step fold eight bytes.
using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables MakeTables() {
  Tables tables{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t crc = b;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1u)));
    tables[0][b] = crc;
  }
  for (size_t k = 1; k < 8; ++k) {
    for (uint32_t b = 0; b < 256; ++b) {
      const uint32_t previous = tables[k - 1][b];
      tables[k][b] = (previous >> 8) ^ tables[0][previous & 0xFF];
    }
  }
  return tables;
}

inline constexpr Tables kTables = MakeTables();

}  // namespace crc_detail

// Returns the CRC32C of `size` bytes at `data`, continuing `crc` (the CRC of the bytes before
// them; 0 for none).
inline uint32_t Crc32c(const void* data, size_t size, uint32_t crc = 0) {
  const auto& t = crc_detail::kTables;
  const auto* p = static_cast<const uint8_t*>(data);
  crc = ~crc;
  for (; size >= 8; size -= 8, p += 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);  // little-endian, as every supported machine
    word ^= crc;
    crc = t[7][word & 0xFF] ^ t[6][(word >> 8) & 0xFF] ^ t[5][(word >> 16) & 0xFF] ^
          t[4][(word >> 24) & 0xFF] ^ t[3][(word >> 32) & 0xFF] ^ t[2][(word >> 40) & 0xFF] ^
          t[1][(word >> 48) & 0xFF] ^ t[0][word >> 56];
  }
  for (; size > 0; --size, ++p) crc = (crc >> 8) ^ t[0][(crc ^ *p) & 0xFF];
  return ~crc;
}

}  // namespace vevu::index

#endif  // VEVUVUVIRIV_NATIVE_INDEX_CRC32C_H_
