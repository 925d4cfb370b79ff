#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <streambuf>
#include <string>

#include "velmora.h"

// Models held in memory: the model file's bytes written to and read from buffers, and the
// payload that carries them inside a serialized R value. A payload is a 24-byte header
// followed by exactly the bytes of the model file:
//   bytes 0-7    magic "VLMRMODL"
//   bytes 8-11   payload version (little-endian uint32): 1, or 2 when the model bytes hold
//                a compact input matrix in its compact form (Velmora::saveModel(out, true)),
//                which keeps only the rows training reached and the seed of the others
//   bytes 12-15  CRC-32 (IEEE 802.3, the zlib polynomial) of the model bytes
//   bytes 16-23  number of model bytes (little-endian uint64)
// The checksum makes damage anywhere detectable, even inside a weight matrix, where the model
// reader's own checks cannot see it.
namespace velmora {

constexpr size_t kPayloadHeaderSize = 24;
constexpr uint32_t kPayloadVersion = 2;
constexpr uint32_t kPlainPayloadVersion = 1;

// Raised for a payload that cannot be restored; the message says why in one sentence.
class PayloadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads a fixed buffer without copying it. Seekable, so section readers can size their reads.
class MemoryInput : public std::streambuf {
 public:
  MemoryInput(const char* data, size_t size);
  // Reads another buffer from its start.
  void reset(const char* data, size_t size);

 protected:
  pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                   std::ios_base::openmode which) override;
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;
};

// Writes into a fixed buffer; bytes beyond its end are refused (the stream then fails).
class MemoryOutput : public std::streambuf {
 public:
  MemoryOutput(char* data, size_t size);
  size_t written() const { return static_cast<size_t>(pptr() - pbase()); }
};

// CRC-32 of `size` bytes, continuing from `crc` (0 to start).
uint32_t crc32(const char* data, size_t size, uint32_t crc = 0);

// The number of bytes the engine's model file has, counted without writing them anywhere.
int64_t modelByteSize(const Velmora& engine);

// Header plus model bytes.
int64_t payloadSize(int64_t modelBytes);

// The bytes of the payload of `engine`.
int64_t payloadSize(const Velmora& engine);

// Writes the payload of `engine` into `out`, which must hold exactly payloadSize(engine)
// bytes. Version 1 unless the input matrix is compact, so that a model without one still
// reads where only version 1 is known.
void writePayload(const Velmora& engine, char* out, size_t size);

// Checks a payload's header and checksum, then builds an engine from its model bytes. Throws
// PayloadError for a payload that is not one, is newer than this reader, or is damaged; model
// reader errors pass through.
std::unique_ptr<Velmora> readPayload(const char* data, size_t size);

// Builds an engine from the bytes of a model file held in memory, all of them; errors are those
// of the engine's stream loader ("The model stream has wrong file format...").
std::unique_ptr<Velmora> readModelBytes(const char* data, size_t size, bool allowCompact = false);

}  // namespace velmora
