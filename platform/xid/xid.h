#pragma once
// Globally unique, time-ordered ids of 12 bytes, written as 20 characters of lower-case
// base32hex ("0123456789abcdefghijklmnopqrstuv"):
//   bytes 0-3   seconds since the Unix epoch, big-endian
//   bytes 4-6   the first 3 bytes of the MD5 digest of the machine identifier
//   bytes 7-8   the process id, mixed with a CRC-32 of /proc/self/cpuset when readable
//               (containers on one host often share process ids), big-endian
//   bytes 9-11  a counter, big-endian, starting at a random value, one step per id
// The text sorts as the bytes do, so ids sort by their second. Ids are unique across the
// threads of a process; across machines and processes through bytes 4 to 8.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::xid {

using Bytes = std::array<uint8_t, 12>;

// The process-wide generator's next id.
std::string new_id();

// The 20-character text of 12 id bytes.
std::string encode(const Bytes& id);

// The parts of an id, for a generator that is not the process's (tests).
Bytes make(uint32_t seconds, const std::array<uint8_t, 3>& machine, uint16_t process,
           uint32_t counter);

// The machine identifier's digest prefix: /var/lib/dbus/machine-id, else /etc/machine-id
// (the first line, surrounding blanks removed), else the host name.
std::array<uint8_t, 3> machine_digest();

// The process id, mixed with the CRC-32 of /proc/self/cpuset when that file is readable.
uint16_t process_part();

// CRC-32 (IEEE 802.3, as zlib computes it).
uint32_t crc32(std::string_view data);

}  // namespace velmora::xid
