#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

#include "model/modelparts.h"
#include "numerics/matrix.h"
#include "settings/args.h"
#include "vocabulary/dictionary.h"

// The binary model file (its layout and constants are in modelformat.h): a writer and a reader
// over streams. The reader trusts nothing it reads: every count and size is checked against the
// stream and against the rest of the model before memory is allocated for it, so a damaged or
// hostile file ends in an exception, never in a crash or an exhausted memory.
namespace velmora {

// The magic number and the version this library writes.
void writeSignature(std::ostream& out);

// Reads the magic number and the version. False when the magic number is wrong, the stream ends
// first, or the version is newer than this library reads; `version` holds the version whenever
// it was read.
bool readSignature(std::istream& in, int32_t& version);

// The whole file: signature, arguments, dictionary, then each matrix after its flag byte (the
// output matrix's flag is args.qout).
// With `compactForm`, a compact input matrix is written in its compact form instead (flag
// kCompactMatrix), which only readModel(..., true) reads: the form of serialized models, never
// of files.
void writeModel(std::ostream& out, const Args& args, const Dictionary& dict, const Matrix& input,
                bool quant, const Matrix& output, bool compactForm = false);

// The bytes writeModel writes for these parts, counted without keeping them.
int64_t modelFileSize(const Args& args, const Dictionary& dict, const Matrix& input, bool quant,
                      const Matrix& output, bool compactForm = false);

// Reads a whole model file, signature first, into assembled parts. Errors name `name` (the
// file) first: std::invalid_argument ("<name> has wrong file format!" for a wrong signature or a
// newer version, "<name> has wrong file format: ..." for a damaged section), but
// std::runtime_error("Unknown loss") for an unknown loss kind.
// `allowCompact` accepts an input matrix in the compact form.
ModelParts readModel(std::istream& in, const std::string& name, bool allowCompact = false);

// Reads the model file at `path` with every check of readModel, throwing its errors (named
// `name`), but keeps only the arguments and the dictionary in memory while it reads: what a save
// runs on its temporary file before that file replaces an older model.
void checkModelFile(const std::string& path, const std::string& name);

}  // namespace velmora
