// Shared pieces of the fault tests: small maps with their conversions, generated large ones, and
// laying out a directory from a description like the one Snapshot gives back.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace korvel::test {

using Files = std::map<std::string, std::string>;

extern const std::string kBanner;        // korvel's first two lines
extern const std::string kMap;           // two entities, one brush of two faces
extern const std::string kConverted;     // kMap converted
extern const std::string kOtherMap;      // another map of one entity
extern const std::string kMalformedMap;  // its brush has a face line without "("

// The line of hyphens and the name that begin each map's report.
std::string Heading(const std::string& name);

// Creates each name under `dir`, in order: "<dir>" makes a directory, "<fifo>" a FIFO,
// "<null device>" a character device like the system's null device (root only), "-> target" a
// symbolic link, "=> name" a second hard link of a file laid earlier, and anything else a file of
// those bytes.
void Lay(const std::string& dir, const Files& files);

struct GeneratedText {
  std::string text;
  std::string converted;
};
// A map of `entities` entities, each with two pairs and three brushes of six faces that use
// every flags value, with its conversion worked out independently of korvel.
GeneratedText GeneratedMap(int entities);

// True when $KORVEL_WRAPPER runs korvel under another program, whose own system calls and files
// would then meet the faults meant for korvel's.
bool Wrapped();

// The words that run korvel under strace with `options` (which make calls fail, say). The leak
// checker of a sanitized build cannot work under a tracer, so it is turned off for that run.
std::vector<std::string> StracePrefix(const std::vector<std::string>& options);

// The words that run korvel as an unprivileged user (for root, to whom permissions mean nothing).
extern const std::vector<std::string> kUnprivilegedPrefix;
// True when korvel can be run through kUnprivilegedPrefix here.
bool CanRunUnprivileged();

}  // namespace korvel::test
