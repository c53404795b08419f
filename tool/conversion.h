// One map's conversion: its token reader (tokens.h), its output, keep-layout's writer
// (kept_text.h), the two converters of entities and brushes over them (EntityConverter, in
// conversion.cpp with the direct face path in face_direct.cpp), and the face lines prepared for
// them while their blocks are read ahead, one PreparedFaces for each read slot.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/common.h"
#include "tool/entity.h"
#include "tool/kept_text.h"
#include "tool/tokens.h"
#include "tool/wide.h"

namespace korvel {

// What the direct path made of a face line read from just after its "(": where its line end and
// its flags stand, and the length of the converted line.
struct FaceLine {
  int end, flagsAt, length;
};

// The face lines of one block read ahead, converted by the direct path on the thread that read
// it, in the order of their places in the block. Each read slot owns one; the conversion reads
// the slot of the block it has reached, and never writes it.
struct alignas(64) PreparedFaces {  // a cache line of its own for each thread that writes one
  struct Entry {
    std::uint32_t at;      // just after the line's "(", from the block's start
    std::uint32_t textAt;  // the converted line in `text`
    std::uint8_t end, flagsAt;
    std::uint16_t length;
  };
  std::unique_ptr<Entry[]> entries;
  std::unique_ptr<char[]> text;
  std::size_t entryRoom = 0, textRoom = 0, count = 0;

  // Makes room for the lines of a block of `bytes`, on the thread that reads the text (an
  // allocation may throw, and each room is counted once it is there).
  void Reserve(std::size_t bytes, bool bracketed);
  // Converts the lines of the block [begin, end) that begin with "( " after a line end, as the
  // direct path would there (keep-layout's with `keepLayout`), as many as the rooms hold; runs on
  // the thread that read the block and touches nothing but this slot.
  void Prepare(const char* begin, const char* end, bool wide, bool keepLayout, bool bracketed);
};

// Hooks of the conversion that tests set: which face paths it takes. Both paths convert alike.
struct ConversionOptions {
  // Whether face lines take the direct path for wide processors.
  bool wideFacePath = WideFacePathAvailable();
  // Whether face lines written the usual way take a direct path at all; tests turn it off to hold
  // the direct paths to the token by token reading.
  bool directFacePath = true;
};

// What ParseEntity made of the text after the last entity.
enum class EntityResult {
  kConverted = 1,  // an entity was read and written
  kEnd = 0,        // the text holds no further entity
  kMalformed = -1  // one of its brushes was malformed; nothing more is written for it
};

// Where a conversion stands in the face lines prepared for the block it reads.
struct PreparedCursor {
  const PreparedFaces* faces = nullptr;  // those of the block being read, or none
  std::size_t next = 0;                  // the first of them not passed yet
  std::size_t taken = 0;                 // those taken since the text was begun
};

// The converter of entities and brushes in one layout: the default one (kKeep false) writes each
// entity in the new form to the output; keep-layout's (kKeep true) writes the map's own text
// through KeptText, with each face line's flags replaced. Each reads through the reader it
// holds and writes to the writer it holds; the Conversion that owns them holds both converters.
template <bool kKeep>
class EntityConverter {
 public:
  EntityConverter(TokenReader& reader, TextWriter& out, KeptText& kept, EntityRecord& entity,
                  PreparedCursor& prepared, const ConversionOptions& options, const bool& bracketed,
                  bool& worldKeyDue)
      : reader(reader),
        outputFile(out),
        kept_(kept),
        currentEntity(entity),
        prepared_(prepared),
        options_(options),
        bracketed(bracketed),
        worldKeyDue_(worldKeyDue) {}

  // Reads and writes one entity.
  EntityResult ParseEntity();

  // Reads the value of the pair whose key is the current token (it must stand on the same line)
  // and adds the pair to currentEntity.
  void ParsePair();

  // Reads the brush whose "{" has just been read and writes it converted; false when a face line
  // is malformed (a point not between "(" and ")", or a number outside 32 bits).
  bool ConvertBrush();

 private:
  bool NextNumber(std::int32_t* value);
  bool NextMark(char mark);
  // What ConvertBrush found at the start of a brush's line.
  enum class BrushLine { kConverted, kClosed, kFace };
  BrushLine NextBrushLine(int& faceLine);
  bool ConvertFaceTokens(int& faceLine);
  void PutPointsAndName(const BrushFace& face, std::size_t nameLength);
  void PutFace(const BrushFace& face, std::size_t nameLength);
  void PutBracketedFace(const BrushFace& face, std::size_t nameLength);
  bool ConvertBracketedKept(const double points[3][3], int& faceLine);
  // -b: the first entity's "mapversion" "220", written as a pair of its own.
  void PutWorldKeyPair();
  // -b with keep-layout: that pair's line after the "{" just read.
  void KeepWorldKeyLine();
  // -b with keep-layout: a "mapversion" pair of the first entity, whose key was just read, goes.
  void KeepDropWorldKey();
  // The face line whose "(" was just read, converted by the direct path where it can.
  bool ConvertPlainFace();
  bool ConvertPlainFaceKept();
  bool TakePreparedFacesKept();
  const PreparedFaces::Entry* PreparedSpan(const PreparedFaces& faces, const char* block,
                                           std::size_t most, std::size_t& length, int& lines) const;
  void EndPreparedSpan(const PreparedFaces& faces, const char* block,
                       const PreparedFaces::Entry* face, int lines);
  // Keep-layout's direct path writes the few bytes before a face line's "(" (a line end, mostly)
  // with the line; more are written first.
  static constexpr std::size_t kKeptBeforeMost = 16;
  void PutBraceLine(char brace);
  void PutTextureName(const char* name, std::size_t length);

  TokenReader& reader;
  TextWriter& outputFile;
  KeptText& kept_;
  EntityRecord& currentEntity;
  PreparedCursor& prepared_;
  const ConversionOptions& options_;
  // The conversion's -b, and whether the next entity begun is the first, which carries
  // "mapversion".
  const bool& bracketed;
  bool& worldKeyDue_;
};

// One map's conversion: the token reader over its text, the entity being read, the converted
// output and the count. It owns all of it, so two conversions can run side by side.
class Conversion {
 public:
  explicit Conversion(const ConversionOptions& options = {});
  Conversion(const Conversion&) = delete;
  Conversion& operator=(const Conversion&) = delete;
  // Waits for the blocks being read ahead, whose face lines go to this conversion.
  ~Conversion() { source.Stop(); }

  // The token reader, and the text it reads (see tokens.h).
  TokenReader reader;
  TextSource& source = reader.source;

  // The entity being read (see entity.h), the converted text and the entities converted so far.
  EntityRecord currentEntity;
  TextWriter outputFile;
  int entityCount = 0;
  // Set by ConvertOpenMap with kAlreadyConverted: every face line is in the bracketed-axes form.
  bool bracketedAxes = false;
  // Set by ConvertOpenMap with kHoldsNul: the offset of the NUL byte at which the text ended.
  std::int64_t nulAt = -1;

  // -k: the map's own text is written, with each face line's flags token replaced by the rotation
  // and scales, one space apart. The few tokens the new form would not read back as they were
  // read (a mark with more after it, a number that is no number) are written as the default
  // conversion writes them, and a token after a face line on its line goes to a line of its own.
  // Set before the text is begun.
  bool keepLayout = false;
  // -b: old face lines become bracketed-axes ones, "[ Ux Uy Uz xOffset ] [ Vx Vy Vz yOffset ]
  // rotation xScale yScale" with the axes of TextureAxes (axes.h), and the first entity carries
  // one "mapversion" "220" pair: set there, or added (with -k, on a line of its own after the
  // entity's "{" line; a pair of that key met later is then dropped). Set before the text is
  // begun.
  bool bracketed = false;

  // The face lines of the text begun last that were taken as converted when their block was read
  // ahead.
  std::size_t FacesTakenAhead() const { return prepared_.taken; }

  // Starts reading a NUL-terminated `text`, which must stay alive while it is read.
  void BeginTokens(const char* text);
  // Starts reading what `source` was opened on, from where it stands; outputFile must be open.
  void BeginSourceTokens();

  // Reads and writes one entity, in the layout keepLayout sets.
  EntityResult ParseEntity() {
    return keepLayout ? keptConverter_.ParseEntity() : defaultConverter_.ParseEntity();
  }

  // Converts the text begun, entity by entity, counting entityCount; returns the number of the
  // last ParseEntity result: 0 when every entity converted, -1 at a malformed brush.
  int ConvertEntities();

  // Converts a whole NUL-terminated text into memory: the converted text is appended to `out`. A
  // fatal error still propagates, with what was converted before it in `out`.
  int ConvertText(const char* text, std::string* out);

  // The file being read could not be read on, or is not the map that was opened: the output
  // file is removed and the run ends with "File read failure".
  [[noreturn]] void ReadFailure() { reader.ReadFailure(); }

 private:
  // What the reader tells the conversion: keep-layout writes the text passed before it moves,
  // and a fatal error is told after any failure of the output written before it. An object apart,
  // so that the conversion itself has no virtual functions.
  class ReaderHooks final : public TokenReader::Observer {
   public:
    explicit ReaderHooks(Conversion& conversion) : conversion_(conversion) {}
    void Passing(const char* at) override;
    void Moved(const char* kept) override;
    void BeforeFatal() override;
    [[noreturn]] void ReadFailed() override;

   private:
    Conversion& conversion_;
  };

  // The prepared faces of the block the reader has reached, if its slot has them.
  void UsePreparedFaces();

  ConversionOptions options_;
  ReaderHooks hooks_{*this};
  // Keep-layout's writer, over the reader and the output.
  KeptText kept_{reader, outputFile};
  // -b: the next entity begun is the first, which carries "mapversion".
  bool worldKeyDue_ = false;
  // One for each read slot, written only by the thread reading ahead into that slot.
  std::array<PreparedFaces, TextSource::kSlots> slotFaces_;
  PreparedCursor prepared_;
  EntityConverter<false> defaultConverter_{reader,    outputFile, kept_,     currentEntity,
                                           prepared_, options_,   bracketed, worldKeyDue_};
  EntityConverter<true> keptConverter_{reader,    outputFile, kept_,     currentEntity,
                                       prepared_, options_,   bracketed, worldKeyDue_};
};

}  // namespace korvel
