#pragma once

#include "base/io_error.hpp"
#include "base/result.hpp"

namespace mirval {

// What went wrong with the installer cache or with an installer's signature, in this order.
enum class CacheErrorKind {
  Io,                     // a file or folder operation failed (io says which)
  InvalidMetadata,        // "installer.json" is no record, or a version is no SemVer version
  HashMismatch,           // "installer.bin" is not the file the record names
  SignatureInvalid,       // the key, the signature or the bytes do not verify
  SignedVersionMismatch,  // the signature names another version
  SignedVersionMissing,   // the signature names no version while one is required
};

struct CacheError {
  CacheErrorKind kind = CacheErrorKind::Io;
  IoError io;  // only for Io
};

template <class T>
using CacheResult = Result<T, CacheError>;

inline Failure<CacheError> cache_failure(CacheErrorKind kind) { return {CacheError{kind, {}}}; }
inline Failure<CacheError> cache_io_failure(IoError io) { return {CacheError{CacheErrorKind::Io, std::move(io)}}; }

}  // namespace mirval
