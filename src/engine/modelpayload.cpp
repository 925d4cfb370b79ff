/*
 * Wraps a model's bytes in a checksummed header and unwraps them again, all in memory. Writing
 * lets the engine save through a stream laid over the caller's buffer, just past the space for the
 * header, and then derives the header from the bytes that landed there. Reading checks the
 * header's fields, then the checksum, and only then hands the model bytes to the engine's stream
 * loader. The stream buffers hold bare pointers into memory they do not own, so that memory has to
 * outlive them.
 */
#include "modelpayload.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <istream>
#include <ostream>

#include "base/console.h"

namespace velmora {

namespace {

constexpr char kPayloadMagic[8] = {'V', 'L', 'M', 'R', 'M', 'O', 'D', 'L'};

// Eight tables for the slice-by-8 CRC: table[k][b] is the CRC of byte b followed by k zero
// bytes, so eight input bytes are folded in with eight lookups instead of eight dependent steps.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

CrcTables makeCrcTables() {
  CrcTables t{};
  for (uint32_t b = 0; b < 256; b++) {
    uint32_t c = b;
    for (int bit = 0; bit < 8; bit++) {
      c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    t[0][b] = c;
  }
  // Each further table extends the previous one's entry by a zero byte: the register moves down
  // eight bits and the byte that drops out is folded back in through table 0. Table 0 has to be
  // complete before this loop, because that byte can select any of its 256 entries.
  for (uint32_t b = 0; b < 256; b++) {
    for (size_t k = 1; k < 8; k++) {
      t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFFu];
    }
  }
  return t;
}

const CrcTables& crcTables() {
  // Built on the first call; the language makes this initialization happen once even when several
  // threads arrive together.
  static const CrcTables tables = makeCrcTables();
  return tables;
}

// Shifting the value out byte by byte gives little-endian order whatever the machine's own order
// is: 2 becomes the bytes 2, 0, 0, 0.
void putU32(char* out, uint32_t v) {
  for (int i = 0; i < 4; i++) {
    out[i] = static_cast<char>((v >> (8 * i)) & 0xFFu);
  }
}

void putU64(char* out, uint64_t v) {
  for (int i = 0; i < 8; i++) {
    out[i] = static_cast<char>((v >> (8 * i)) & 0xFFu);
  }
}

uint32_t getU32(const char* in) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) {
    // Without the cast to unsigned char, a byte of 0x80 or more could be sign-extended and would
    // set all the bits above it.
    v = (v << 8) | static_cast<unsigned char>(in[i]);
  }
  return v;
}

uint64_t getU64(const char* in) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) {
    v = (v << 8) | static_cast<unsigned char>(in[i]);
  }
  return v;
}

}  // namespace

MemoryInput::MemoryInput(const char* data, size_t size) { reset(data, size); }

void MemoryInput::reset(const char* data, size_t size) {
  // The buffer is only ever read; streambuf's interface wants pointers to non-const bytes.
  char* begin = const_cast<char*>(data);
  // The whole buffer is the get area from the start, so there is nothing to refill: reading past
  // the end falls to streambuf's default underflow, which reports end of file.
  setg(begin, begin, begin + size);
}

MemoryInput::pos_type MemoryInput::seekoff(off_type off, std::ios_base::seekdir dir,
                                           std::ios_base::openmode which) {
  // There is only a read position, so a request that does not include it fails with -1, the
  // standard's sign of a failed seek.
  if (!(which & std::ios_base::in)) {
    return pos_type(off_type(-1));
  }
  const off_type size = egptr() - eback();
  off_type base = 0;
  if (dir == std::ios_base::cur) {
    base = gptr() - eback();
  } else if (dir == std::ios_base::end) {
    base = size;
  }
  const off_type target = base + off;
  // A target equal to size is valid and leaves the stream at its end. In a buffer of 100 bytes, an
  // offset of -8 from the end gives 92, while +1 from the end fails and leaves the position
  // unchanged.
  if (target < 0 || target > size) {
    return pos_type(off_type(-1));
  }
  setg(eback(), eback() + target, egptr());
  return pos_type(target);
}

MemoryInput::pos_type MemoryInput::seekpos(pos_type pos, std::ios_base::openmode which) {
  return seekoff(off_type(pos), std::ios_base::beg, which);
}

MemoryOutput::MemoryOutput(char* data, size_t size) { setp(data, data + size); }

uint32_t crc32(const char* data, size_t size, uint32_t crc) {
  const CrcTables& t = crcTables();
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  // Inverting here undoes the inversion at the return, so the result of one call can be passed to
  // the next, and the pair gives the CRC of both pieces joined.
  uint32_t c = ~crc;
  while (size >= 8) {
    // The running CRC is 32 bits wide and so touches only the first four of the eight bytes. They
    // are put together by shifts, which keeps the result independent of byte order and alignment.
    const uint32_t lo = c ^ (static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                             static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
    // The table number is how many bytes of the group still follow: p[0] has seven after it and
    // uses table 7, p[7] has none and uses table 0.
    c = t[7][lo & 0xFFu] ^ t[6][(lo >> 8) & 0xFFu] ^ t[5][(lo >> 16) & 0xFFu] ^ t[4][lo >> 24] ^
        t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    p += 8;
    size -= 8;
  }
  while (size-- > 0) {
    c = t[0][(c ^ *p++) & 0xFFu] ^ (c >> 8);
  }
  return ~c;
}

int64_t modelByteSize(const Velmora& engine) { return engine.modelFileSize(); }

int64_t payloadSize(int64_t modelBytes) {
  return static_cast<int64_t>(kPayloadHeaderSize) + modelBytes;
}

// Counts the compact form, the one writePayload() saves; the two flags have to agree, or the
// exact-fit check there throws.
int64_t payloadSize(const Velmora& engine) { return payloadSize(engine.modelFileSize(true)); }

void writePayload(const Velmora& engine, char* out, size_t size) {
  if (size < kPayloadHeaderSize) {
    throw std::logic_error("The payload buffer is smaller than its header.");
  }
  const size_t modelBytes = size - kPayloadHeaderSize;
  MemoryOutput buffer(out + kPayloadHeaderSize, modelBytes);
  std::ostream stream(&buffer);
  engine.saveModel(stream, true);
  // Catches both mismatches: a buffer that is too small makes the stream fail, one that is too
  // large leaves written() short.
  if (!stream || buffer.written() != modelBytes) {
    throw std::logic_error("The model did not fill its payload buffer exactly.");
  }
  // The header comes last because its checksum is taken over the model bytes now in the buffer.
  std::memcpy(out, kPayloadMagic, sizeof(kPayloadMagic));
  putU32(out + 8, engine.compactInput() ? kPayloadVersion : kPlainPayloadVersion);
  putU32(out + 12, crc32(out + kPayloadHeaderSize, modelBytes));
  putU64(out + 16, static_cast<uint64_t>(modelBytes));
}

std::unique_ptr<Velmora> readPayload(const char* data, size_t size) {
  // The size is tested first, so that the comparison and the header reads below stay inside the
  // buffer.
  if (size < kPayloadHeaderSize || std::memcmp(data, kPayloadMagic, sizeof(kPayloadMagic)) != 0) {
    throw PayloadError("The serialized model is not a velmorar model payload.");
  }
  const uint32_t version = getU32(data + 8);
  // Tested before length and checksum, so a newer payload is reported as newer and not as damaged.
  if (version > kPayloadVersion) {
    throw PayloadError("The serialized model has payload version " + std::to_string(version) +
                       ", newer than this version of velmorar reads (" +
                       std::to_string(kPayloadVersion) + "); update velmorar to restore it.");
  }
  if (version == 0) {
    throw PayloadError("The serialized model is damaged: its payload version is 0.");
  }
  const uint64_t length = getU64(data + 16);
  // The subtraction cannot wrap, since size is at least the header's. Equality also keeps the
  // checksum loop within the buffer.
  if (length != size - kPayloadHeaderSize) {
    throw PayloadError("The serialized model is damaged: its header announces " +
                       std::to_string(length) + " bytes of model, but " +
                       std::to_string(size - kPayloadHeaderSize) + " follow it.");
  }
  const char* model = data + kPayloadHeaderSize;
  // In pieces, polling between them: the payload of a large model takes seconds to check.
  constexpr size_t kPiece = size_t{1} << 26;
  uint32_t crc = 0;
  // Each piece continues the CRC of the one before. With 150 MiB of model the pieces are 64, 64
  // and 22 MiB.
  for (size_t done = 0; done < length; done += kPiece) {
    crc = crc32(model + done, std::min<size_t>(kPiece, static_cast<size_t>(length) - done), crc);
    checkInterrupt();
  }
  if (crc != getU32(data + 12)) {
    throw PayloadError("The serialized model is damaged: its checksum does not match its bytes.");
  }
  return readModelBytes(model, static_cast<size_t>(length), version >= 2);
}

std::unique_ptr<Velmora> readModelBytes(const char* data, size_t size, bool allowCompact) {
  MemoryInput buffer(data, size);
  std::istream in(&buffer);
  auto engine = std::make_unique<Velmora>();
  engine->loadModel(in, allowCompact);
  // Peeking tells whether the loader consumed everything; a model followed by even one more byte
  // is refused.
  if (in.peek() != std::char_traits<char>::eof()) {
    throw std::invalid_argument("The model stream has wrong file format: bytes follow the model.");
  }
  return engine;
}

}  // namespace velmora
