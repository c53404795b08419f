// The token reader: NextToken and the reading of the text through its source.
#include "tool/tokens.h"

#include <bit>
#include <cstdarg>
#include <cstring>
#include <string>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/common.h"

namespace korvel {

namespace {

using Byte = unsigned char;

// Looking well ahead once saves looking again for every line.
constexpr std::size_t kLookAhead = 1 << 16;

enum TokenKind { kBare, kInQuotes };

}  // namespace

// Copies the token's bytes at `cursor` into tokenText from `stored` on, 16 at a time while they
// are held and fit, up to the first byte that may end it (0x20 or below bare, a quote or a NUL in
// quotes), which the byte-by-byte reading then judges; a token that fills tokenText is too large,
// as there.
template <int kKind>
void TokenReader::CopyTokenSpan(const unsigned char*& cursor, int& stored) {
#if defined(__SSE2__)
  const auto* const end = reinterpret_cast<const Byte*>(source.End());
  while (stored + 16 <= kTokenSize && end - cursor >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cursor));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(tokenText + stored), bytes);
    const __m128i stops = kKind == kBare
                              ? _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(' ')), bytes)
                              : _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')),
                                             _mm_cmpeq_epi8(bytes, _mm_setzero_si128()));
    if (const int found = _mm_movemask_epi8(stops); found != 0) {
      const int count = std::countr_zero(static_cast<unsigned>(found));
      stored += count;
      cursor += count;
      return;
    }
    stored += 16;
    cursor += 16;
    if (stored == kTokenSize) TokenTooLarge(cursor);
  }
#else
  (void)cursor;
  (void)stored;
#endif
}

void FailTokenTooLarge(int line) { FatalError("Token too large on line %i", line); }

void TokenReader::Fail(const char* format, ...) {
  if (observer_ != nullptr) observer_->BeforeFatal();
  va_list args;
  va_start(args, format);
  std::string message = FormatText(format, args);
  va_end(args);
  FatalErrorText(std::move(message));
}

void TokenReader::TokenTooLarge(const Byte* at) {
  tokenCursor = reinterpret_cast<const char*>(at);
  if (observer_ != nullptr) observer_->Passing(tokenCursor);
  if (tokenLimitDeferred) throw TokenTooLargeExit{tokenLine};
  if (observer_ != nullptr) observer_->BeforeFatal();
  FailTokenTooLarge(tokenLine);
}

void TokenReader::ReadFailure() {
  if (observer_ != nullptr) observer_->ReadFailed();
  FatalReadFailure();
}

bool TokenReader::ReadMore(const Byte*& keep, const Byte** token) {
  const char* kept = reinterpret_cast<const char*>(keep);
  std::size_t past = 0;  // keep's distance from what is kept
  if (keepTokenBytes_ && token != nullptr) {
    past = static_cast<std::size_t>(kept - reinterpret_cast<const char*>(*token));
    kept = reinterpret_cast<const char*>(*token);
  }
  // The bytes that go are told first, up to the token being read, which may yet be replaced.
  if (observer_ != nullptr) observer_->Passing(kept);
  TextSource::Fill fill = source.Refill(kept);
  if (fill == TextSource::Fill::kFailed) ReadFailure();
  keep = reinterpret_cast<const Byte*>(kept + past);
  if (keepTokenBytes_) {
    tokenBegin = kept;
    if (token != nullptr) *token = reinterpret_cast<const Byte*>(kept);
  }
  readableEnd_ = kept;
  if (observer_ != nullptr) observer_->Moved(kept);
  return fill == TextSource::Fill::kMore;
}

const char* TokenReader::ReadAhead(std::size_t want) {
  assert(want <= kMaxLookAhead);
  if (source.HasMore() && static_cast<std::size_t>(source.End() - tokenCursor) < want) {
    const auto* cursor = reinterpret_cast<const Byte*>(tokenCursor);
    ReadMore(cursor);
    tokenCursor = reinterpret_cast<const char*>(cursor);
  }
  // The end of what is held reads as a NUL, as the text's own end does.
  std::size_t length = strnlen(tokenCursor, kLookAhead);
  readableEnd_ = tokenCursor + (length < kLookAhead ? length + 1 : kLookAhead);
  return readableEnd_;
}

void TokenReader::BeginTokens(const char* text) {
  source.OpenMemory(text);
  BeginSourceTokens();
}

void TokenReader::BeginSourceTokens() {
  // The first block is read at once: what the source tells of the text's start is known then.
  if (source.HasMore() && source.Begin() == source.End()) {
    const char* first = source.Begin();
    if (source.Refill(first) == TextSource::Fill::kFailed) ReadFailure();
  }
  tokenCursor = source.Begin();
  tokenBegin = tokenCursor;
  readableEnd_ = tokenCursor;
  tokenLine = 1;
  tokenPushedBack = false;
}

// ReadMore through copies of `cursor` and `*token`, whose own addresses are then never taken: the
// loops that move it keep it in a register.
[[gnu::always_inline]] inline bool TokenReader::ReadMoreAt(const Byte*& cursor,
                                                           const Byte** token) {
  const Byte* moved = cursor;
  const Byte* movedToken = token != nullptr ? *token : nullptr;
  const bool more = ReadMore(moved, token != nullptr ? &movedToken : nullptr);
  cursor = moved;
  if (token != nullptr) *token = movedToken;
  return more;
}

// Moves `cursor` past whitespace and comments to where a token begins and returns true; at the end
// of the text, sets tokenCursor there and returns false.
[[gnu::always_inline]] inline bool TokenReader::SkipToToken(const Byte*& cursor, bool crossLines) {
  // A NUL at the end of what is held is no end of the text while the file goes on.
  auto heldEnd = [&] {
    return *cursor == 0 && reinterpret_cast<const char*>(cursor) == source.End() &&
           source.HasMore() && ReadMoreAt(cursor);
  };
  for (;;) {
    while (*cursor <= ' ') {
      if (*cursor == 0) {
        if (heldEnd()) continue;
        tokenCursor = reinterpret_cast<const char*>(cursor);
        if (!crossLines) Fail("Line %i is incomplete", tokenLine);
        return false;
      }
      if (*cursor == '\n') {
        if (!crossLines) {
          tokenCursor = reinterpret_cast<const char*>(cursor);
          Fail("Line %i is incomplete", tokenLine);
        }
        ++tokenLine;
      }
      ++cursor;
    }
    if (cursor[0] == '/' && cursor[1] == 0 &&
        cursor + 1 == reinterpret_cast<const Byte*>(source.End()) && source.HasMore()) {
      ReadMoreAt(cursor);
    }
    if (cursor[0] != '/' || cursor[1] != '/') return true;
    if (!crossLines) {
      tokenCursor = reinterpret_cast<const char*>(cursor);
      Fail("Line %i is incomplete\n", tokenLine);
    }
    while (*cursor != '\n') {
      if (*cursor == 0) {
        if (heldEnd()) continue;
        tokenCursor = reinterpret_cast<const char*>(cursor);
        return false;
      }
      ++cursor;
    }
    ++cursor;
    ++tokenLine;
  }
}

// Reads the token that begins at `cursor` into tokenText, and leaves tokenCursor after it.
[[gnu::always_inline]] inline void TokenReader::ReadToken(const Byte* cursor) {
  int stored = 0;
  const Byte* start = cursor;
  // Within a token, what is held may end in the middle of it.
  auto heldEndInToken = [&] {
    return *cursor == 0 && reinterpret_cast<const char*>(cursor) == source.End() &&
           source.HasMore() && ReadMoreAt(cursor, &start);
  };
  if (*cursor == '"') {
    ++cursor;
    CopyTokenSpan<kInQuotes>(cursor, stored);
    for (;;) {
      if (*cursor == '"') break;
      if (*cursor == 0) {
        if (heldEndInToken()) continue;
        tokenCursor = reinterpret_cast<const char*>(cursor);
        Fail("EOF inside quoted token");
      }
      tokenText[stored++] = static_cast<char>(*cursor++);
      if (stored == kTokenSize) TokenTooLarge(cursor);
    }
    ++cursor;
  } else {
    for (;;) {
      CopyTokenSpan<kBare>(cursor, stored);
      while (*cursor > ' ') {
        tokenText[stored++] = static_cast<char>(*cursor++);
        if (stored == kTokenSize) TokenTooLarge(cursor);
      }
      if (!heldEndInToken()) break;
    }
  }
  tokenBegin = reinterpret_cast<const char*>(start);
  tokenText[stored] = 0;
  tokenLength = static_cast<std::size_t>(stored);
  tokenCursor = reinterpret_cast<const char*>(cursor);
}

bool TokenReader::NextToken(bool crossLines) {
  if (tokenPushedBack) {
    tokenPushedBack = false;
    return true;
  }
  const auto* cursor = reinterpret_cast<const Byte*>(tokenCursor);
  if (!SkipToToken(cursor, crossLines)) return false;
  ReadToken(cursor);
  return true;
}

}  // namespace korvel
