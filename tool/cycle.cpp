// One map's cycle: its stages decide what happens to the map, and Conclude carries that out or,
// in a dry run, reports it. The only code that decides on a map's names.
#include "tool/cycle.h"

#include <cassert>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "common/common.h"
#include "tool/batch.h"
#include "tool/beside.h"
#include "tool/conversion.h"
#include "tool/convert_map.h"
#include "tool/forms.h"
#include "tool/refusals.h"
#include "tool/turn.h"

namespace korvel {

namespace {

// The size from which a map is read and written on threads beside the conversion's.
constexpr std::int64_t kOverlapFrom = std::int64_t{6} << 20;

// What stands at `path` for the map open as `map`: a symbolic link that leads to it, or the map.
platform::PathInfo EntryOpened(const char* path, const platform::PathInfo& map) {
  platform::PathInfo entry, target;
  int error = 0;
  if (platform::LookAtEntry(path, &entry, &error) && entry.kind == platform::PathKind::kLink &&
      platform::LookAt(path, &target, &error) && target.SameFile(map)) {
    return entry;
  }
  return map;
}

// Whether the conversion of `text` goes to its end, without a malformed face line or a fatal error.
bool ConvertsToItsEnd(const std::string& text) {
  const QuietFatalErrors quiet;
  try {
    Conversion conversion;
    return conversion.ConvertText(text.c_str(), nullptr) == 0;
  } catch (const FatalErrorExit&) {
    return false;
  }
}

// Whether the first face line in the map's first bytes has the old form's 19 tokens: then the map
// is converted, or fails as an old one. A map in the new form, whose first face line has more, is
// never taken for one here; nor is one whose first face line stands further in, or that has none.
// A text that ends at a NUL byte within those bytes, with more than NUL bytes after it, sets
// *nulAt to its offset where the conversion would reach that NUL, as it then does in the batch.
// A map read whole by the look is left in *whole, for the reading that follows.
bool StartsInOldForm(platform::File& map, std::int64_t length, std::int64_t* nulAt,
                     std::string* whole) {
  // Most maps hold their first face line in their first few hundred bytes.
  const auto look = [&](std::size_t bytes) {
    const std::size_t most =
        std::min(bytes, static_cast<std::size_t>(std::max<std::int64_t>(length, 0)));
    std::string text = StartOf(map, most);
    const auto nul = static_cast<std::int64_t>(text.size());
    if (text.size() < most && ConvertsToItsEnd(text) &&
        TextSource::AfterNul(map, length, nul) == TextSource::Fill::kMore) {
      *nulAt = nul;
    }
    const int tokens = FirstFaceTokens(text);
    if (static_cast<std::int64_t>(text.size()) == length) *whole = std::move(text);
    return tokens;
  };
  int tokens = look(std::size_t{4} << 10);
  if (tokens <= 0 && *nulAt < 0 && length > (std::int64_t{4} << 10)) {
    tokens = look(std::size_t{64} << 10);
  }
  return tokens == 19;
}

// The form of the map open as `map`, read whole; a map that cannot be read on is "File read
// failure". A map without face lines is kConverted when its conversion would give it back as it
// is, and otherwise kOldForm, with *nulAt the offset of a NUL byte that ends its text early, with
// more than NUL bytes after it (else -1).
FormCheck FormOfOpenMap(Conversion& conversion, platform::File& map, std::int64_t length,
                        const platform::PathInfo& mapInfo, std::int64_t* nulAt,
                        std::string_view whole) {
  conversion.source.OpenFile(map, length, mapInfo, whole);
  const char* textEnd = nullptr;
  FormCheck form = CheckNewForm(conversion.source, &textEnd);
  *nulAt = -1;
  if (form == FormCheck::kNoFaceLines &&
      conversion.source.AfterText(textEnd, nulAt) == TextSource::Fill::kFailed) {
    form = FormCheck::kReadFailed;
  }
  conversion.source.Stop();
  if (form == FormCheck::kReadFailed) conversion.ReadFailure();
  if (form != FormCheck::kNoFaceLines) return form;
  return *nulAt < 0 && ConvertsToItself(map, length, mapInfo) ? FormCheck::kConverted
                                                              : FormCheck::kOldForm;
}

// What is said of a map left as it is, being in a new form already.
void SayInNewForm(const char* path, bool bracketedAxes) {
  if (bracketedAxes) {
    Say("%s is in the bracketed-axes form; nothing to convert\n", path);
  } else {
    Say("%s is already converted\n", path);
  }
}

bool ReportChanged(const char* path, const char* tempName) {
  Say("Couldn't replace %s: it changed while it was being converted; the converted map stays in "
      "%s\n",
      path, tempName);
  return false;
}

// Says what a replacement that did not happen left; records the backup of one that did, or of
// one that left the map at its backup name alone. True when it did.
bool ReportReplace(RunState& run, ReplaceResult result, const char* path, const char* backupName,
                   const char* tempName, const platform::PathInfo& mapEntry, Batch* batch) {
  switch (result) {
    case ReplaceResult::kReplaced:
      if (batch != nullptr) {
        batch->Replaced(path);
      } else {
        run.Replaced(path);
      }
      break;
    case ReplaceResult::kMapChanged:
      return ReportChanged(path, tempName);
    case ReplaceResult::kReplacementGone:
      Say("Couldn't replace %s: %s was changed by another program; the map is untouched\n", path,
          tempName);
      return false;
    case ReplaceResult::kNotReplaced:
      Say("Couldn't replace %s: the converted map stays in %s\n", path, tempName);
      ++run.notReplaced;
      return false;
    case ReplaceResult::kBackupNameTaken:
      // The replacement is made again, once the name is looked at: never told.
      assert(false);
      return false;
    case ReplaceResult::kOriginalAtBackup:
      // Recorded below all the same: the backup name holds the map's only copy, and no later map
      // of the run may take it, or the temporary name beside it.
      Say("Couldn't replace %s: the original is now %s and the converted map is %s\n", path,
          backupName, tempName);
      break;
  }
  run.backupsMade.Add({mapEntry.device, mapEntry.inode, path, backupName, {}, {}});
  return result == ReplaceResult::kReplaced;
}

// The refusal of a map whose temporary name another run holds.
void SayTemporaryFileHeld(const Turn& turn) {
  // Where the backup name is already a second name of this map, the holder is replacing this
  // very map, its converted file standing at the temporary name for an instant.
  if (platform::NameHolds(turn.backupName, turn.mapInfo, false)) {
    Say("Refusing %s: another program or run holds it\n", turn.path);
  } else {
    Say("Refusing %s: another program or run holds %s\n", turn.path, turn.tempName);
  }
}

// Opening, identity and lock: the map is opened and known by that file from here to its
// replacement, locked against other runs, and refused where its names lead to it another way or
// another run writes its temporary name. False when it was refused (and that was said).
bool OpenedAndLocked(Turn& turn) {
  const char* path = turn.path;
  if (turn.dryRun && RefusedAsLinkToFileMade(turn, nullptr)) return false;
  platform::PathInfo looked;
  // A name that was a regular file as the run began is opened at once, only as that entry: where
  // that fails (it is now a link, or no regular file, or gone), it is looked at and opened so.
  bool opened = false;
  if (turn.reopened == 0 && turn.run.regularWhenKnown.erase(path) != 0) {
    int error = 0;
    turn.map = platform::OpenEntryForReading(path, &error, &turn.mapInfo);
    opened = turn.map.IsOpen();
    if (opened) looked = turn.mapInfo;
  }
  if (!opened) turn.map = OpenInputFile(path, &looked, &turn.mapInfo);
  // A regular file at the name that is the file opened is the map's entry; a link, or a file
  // swapped in since the look, is looked at again.
  turn.mapEntry = looked.kind == platform::PathKind::kRegular && looked.SameFile(turn.mapInfo)
                      ? turn.mapInfo
                      : EntryOpened(path, turn.mapInfo);
  if (!turn.dryRun && turn.mapEntry.kind == platform::PathKind::kLink &&
      RefusedAsLinkToFileMade(turn, &turn.mapInfo)) {
    return false;
  }
  if (platform::TryLock(turn.map) == platform::LockResult::kBusy) {
    Say("Refusing %s: another program or run holds it\n", path);
    return false;
  }
  // The length of the regular file opened, from the look at it just made.
  turn.mapLength = turn.mapInfo.size;
  // Threads that read ahead and write behind pay for themselves from a few blocks on; on a smaller
  // map starting them and touching their memory costs more than the overlap saves.
  const bool overlap = turn.mapLength >= kOverlapFrom;
  turn.conversion.source.SetOverlap(overlap);
  turn.conversion.outputFile.SetOverlap(overlap);
  for (const auto& [name, entry] :
       {std::pair<const char*, const platform::PathInfo&>{turn.tempName, turn.tempEntry},
        {turn.backupName, turn.backupEntry}}) {
    // A name where nothing stood as the turn began leads nowhere: one made since is at most a
    // second name of the map, whose deletion leaves the map at its own, and the backup name is
    // looked at again before it changes.
    if (turn.reopened == 0 && entry.kind == platform::PathKind::kMissing) continue;
    if (ReachesMapAnotherWay(name, path, turn.mapInfo)) {
      Say("Refusing %s: %s is the map itself under another name\n", path, name);
      return false;
    }
  }
  // The temporary file of another run converting a map of the same stem is not a stale one; one
  // that cannot be looked at is not taken for stale either. Where nothing stood at the name as the
  // turn began, there is nothing to ask: one made since is asked before it goes.
  if (int heldError = 0;
      turn.StaleTemporaryFound() && platform::HeldByAnotherRun(turn.tempName, &heldError)) {
    if (heldError != 0) {
      FatalError("Couldn't write to %s: %s", turn.tempName, platform::ErrorText(heldError).c_str());
    }
    SayTemporaryFileHeld(turn);
    return false;
  }
  // A map replaced between its opening and its lock, by the run that held it, is opened again:
  // the file now at its name is the one to convert, or to find converted.
  if (turn.reopened < 3 && !platform::NameHolds(path, turn.mapInfo, false)) {
    ++turn.reopened;
    return OpenedAndLocked(turn);
  }
  // A conversion made ahead of the turn stands for this one only if the map is untouched since.
  if (turn.prepared != nullptr && !turn.prepared->map.Untouched(turn.mapInfo)) {
    turn.prepared = nullptr;
  }
  return true;
}

// Whether the map is in a new form already, told before any temporary file is made, so that such
// a map needs no right to make one: by the worker's result, or by a look at its first face line
// and then at the whole text. kOldForm when the map is to be converted.
FormCheck FormBeforeConverting(Turn& turn) {
  // In a dry run, a link to a map converted earlier reads, in the real run, that map's conversion:
  // in the new form where it has face lines, and otherwise converted again.
  if (turn.dryRun && turn.mapEntry.kind == platform::PathKind::kLink) {
    if (FollowDryLinks(turn.run, turn.path).convertedMap) {
      const std::string text = StartOf(turn.map, static_cast<std::size_t>(turn.mapLength));
      if (ConversionLeftAsItIs(text, turn.conversion.keepLayout, turn.conversion.bracketed))
        return FormCheck::kConverted;
    }
  }
  if (turn.prepared != nullptr) {
    if (turn.prepared->outcome == Prepared::Outcome::kHoldsNul) turn.nulAt = turn.prepared->nulAt;
    if (turn.prepared->outcome != Prepared::Outcome::kAlreadyConverted) return FormCheck::kOldForm;
    return turn.prepared->bracketedAxes ? FormCheck::kBracketedAxes : FormCheck::kConverted;
  }
  if (StartsInOldForm(turn.map, turn.mapLength, &turn.nulAt, &turn.whole) || turn.nulAt >= 0) {
    return FormCheck::kOldForm;
  }
  return FormOfOpenMap(turn.conversion, turn.map, turn.mapLength, turn.mapInfo, &turn.nulAt,
                       turn.whole);
}

// The temporary file, deleted if stale and made afresh (or a worker's nameless file given its
// name), with the map's access and locked; in a dry run, what the real run would meet making it,
// and a conversion into nothing: where the conversion goes is the one thing a dry run does
// otherwise before its decision. False when another run holds the temporary name (and that was
// said).
bool OpenTemporaryFile(Turn& turn) {
  const char* tempName = turn.tempName;
  Conversion& conversion = turn.conversion;
  int error = 0;
  if (turn.dryRun) {
    // A directory is never deleted, and a directory korvel may not write in takes no file.
    if (IsDirectory(tempName) || !platform::MayCreateBeside(tempName)) {
      FatalError("Couldn't write to %s", tempName);
    }
    conversion.outputFile.OpenMemory(nullptr);
    return true;
  }
  // Where nothing stood at the name, the file is made at once; one that came there since goes
  // before a second try, as a stale one goes before the first.
  bool staleGone = turn.StaleTemporaryFound();
  if (staleGone) platform::Delete(tempName);
  bool held = false;
  const auto tryAgain = [&] {
    if (staleGone) return false;
    // Another run's temporary file is never taken for a stale one.
    if (int heldError = 0; platform::HeldByAnotherRun(tempName, &heldError)) {
      if (heldError != 0) {
        FatalError("Couldn't write to %s: %s", tempName, platform::ErrorText(heldError).c_str());
      }
      held = true;
      return false;
    }
    platform::Delete(tempName);
    staleGone = true;
    return true;
  };
  // A conversion on the disk ahead of its turn only takes its name; where it cannot, the map is
  // converted now.
  if (turn.prepared != nullptr && turn.prepared->file.IsOpen()) {
    if (platform::LinkAnonymous(turn.prepared->file, tempName, &error) ||
        (tryAgain() && platform::LinkAnonymous(turn.prepared->file, tempName, &error))) {
      turn.converted = std::move(turn.prepared->file);
      turn.tempInfo = turn.prepared->fileInfo;
      return true;
    }
    turn.prepared = nullptr;
  }
  const auto refused = [&] {
    SayTemporaryFileHeld(turn);
    return false;
  };
  if (held) return refused();
  TemporaryMade made = MakeTemporaryFile(conversion.outputFile, tempName, nullptr, turn.mapInfo,
                                         &turn.tempInfo, &error);
  if (made == TemporaryMade::kNotCreated && tryAgain()) {
    made = MakeTemporaryFile(conversion.outputFile, tempName, nullptr, turn.mapInfo, &turn.tempInfo,
                             &error);
  }
  if (made == TemporaryMade::kMade) return true;
  if (held) return refused();
  if (made == TemporaryMade::kNotCreated) FatalError("Couldn't write to %s", tempName);
  FatalError("Couldn't write to %s: %s", tempName, platform::ErrorText(error).c_str());
}

// Conversion into the temporary file: the worker's result written out, or the map converted now.
// Fatal errors propagate, the temporary file then holding what converted before them.
MapOutcome ConvertIntoTemporaryFile(Turn& turn) {
  Conversion& conversion = turn.conversion;
  Prepared* prepared = turn.prepared;
  if (prepared == nullptr) {
    // The map is read as it is converted: a read that fails, or a map that turns out shorter,
    // longer or changed, ends the run with the temporary file removed.
    const MapOutcome outcome =
        ConvertOpenMap(conversion, turn.map, turn.mapLength, turn.mapInfo, turn.whole);
    turn.entityCount = conversion.entityCount;
    turn.bracketedAxes = conversion.bracketedAxes;
    turn.nulAt = conversion.nulAt;
    return outcome;
  }
  turn.entityCount = prepared->entityCount;
  turn.bracketedAxes = prepared->bracketedAxes;
  if (!turn.converted.IsOpen()) conversion.outputFile.Write(prepared->text);
  // The temporary file of a map that did not convert whole holds what converted before.
  if (prepared->outcome != Prepared::Outcome::kConverted) turn.converted = platform::File();
  switch (prepared->outcome) {
    case Prepared::Outcome::kFatal:
      conversion.outputFile.Settle();
      FatalError("%s", prepared->fatalMessage.c_str());
    case Prepared::Outcome::kMalformed:
      return MapOutcome::kMalformed;
    case Prepared::Outcome::kAlreadyConverted:
      return MapOutcome::kAlreadyConverted;
    case Prepared::Outcome::kHoldsNul:
      turn.nulAt = prepared->nulAt;
      return MapOutcome::kHoldsNul;
    default:
      return MapOutcome::kConverted;
  }
}

// The temporary file, whole, on the disk and still open (and locked), with the map's set-id bits
// given again: a write by an unprivileged process clears them.
void FinishTemporaryFile(Turn& turn) {
  if (turn.converted.IsOpen()) return;
  int error = 0;
  turn.converted = FinishTemporaryFile(turn.conversion.outputFile, turn.mapInfo, &error);
  if (!turn.converted.IsOpen()) {
    FatalError("Couldn't write to %s: %s", turn.tempName, platform::ErrorText(error).c_str());
  }
}

// Backup and replacement: the old backup goes only while the map is still the one converted and
// is not that backup; then the map's backup is made and the converted file takes its name, or,
// with `pending`, the turn stops at the backup's link for the group's sync. True when the map was
// replaced, or waits.
bool BackedUpAndReplaced(Turn& turn) {
  const char* path = turn.path;
  const char* backupName = turn.backupName;
  const char* tempName = turn.tempName;
  // Whether the map is still the file converted is asked before any change of a name, by the
  // replacement itself (kMapChanged). Where nothing stood at the backup name as the turn began,
  // its link is made without a look; where that finds a file there after all, the name is looked
  // at and the replacement made as it would have been (kBackupNameTaken). Windows always looks: a
  // name may open the map's own file by another spelling.
  bool backupFree = platform::kNamesOpenOnlyAsListed && turn.reopened == 0 &&
                    turn.backupEntry.kind == platform::PathKind::kMissing;
  for (;;) {
    platform::PathInfo backupFound;
    if (!backupFree && ReachesMapAnotherWay(backupName, path, turn.mapInfo, &backupFound)) {
      Say("Couldn't replace %s: %s is now the map itself under another name; the converted map "
          "stays in %s\n",
          path, backupName, tempName);
      return false;
    }
    ReplaceExpected expected{turn.mapInfo, turn.tempInfo, turn.mapEntry};
    // What the looks at the backup name found spares its link a look of its own.
    if (backupFree) {
      expected.backupSeen = ReplaceExpected::Backup::kNothing;
    } else if (backupFound.kind != platform::PathKind::kMissing &&
               !backupFound.SameFile(turn.mapInfo)) {
      expected.backupSeen = ReplaceExpected::Backup::kAnotherFile;
    }
    backupFree = false;
    if (PendingReplace* pending = turn.pending) {
      BackupLink link = LinkBackup(path, backupName, tempName, expected);
      if (link.linked) {
        pending->linked = true;
        pending->path = path;
        pending->backupName = backupName;
        pending->tempName = tempName;
        pending->map = std::move(turn.map);
        pending->converted = std::move(turn.converted);
        pending->expected = expected;
        return true;
      }
      if (link.result == ReplaceResult::kBackupNameTaken) continue;
      if (!link.replaceWhole) {
        return ReportReplace(turn.run, link.result, path, backupName, tempName, turn.mapEntry,
                             turn.batch);
      }
      // Where no second name could be made, the names just checked are not checked again.
      expected.noSecondNames = link.noSecondNames;
    }
    // The sync after the last move is left to the next map's replacement in the directory, or to
    // the run's end (see RunState::Replaced, Batch::Replaced); the backup's name is on the disk
    // before the map's name changes all the same.
    ReplaceResult result =
        ReplaceKeepingBackup(path, backupName, tempName, turn.map, turn.converted, expected, false);
    if (result == ReplaceResult::kBackupNameTaken) continue;
    return ReportReplace(turn.run, result, path, backupName, tempName, turn.mapEntry, turn.batch);
  }
}

// The map's text ends at a NUL byte that more than NUL bytes follow: converting it would lose them.
void SayHoldsNul(const Turn& turn) {
  Say("Refusing %s: it holds a NUL byte at offset %lld, and the text after it would be lost\n",
      turn.path, static_cast<long long>(turn.nulAt));
}

// What a turn's stages decided for the map, which a real run carries out and a dry run reports.
enum class Decision {
  kRefused,    // left alone, and that was said
  kHoldsNul,   // left alone: converting it would lose the text after a NUL byte
  kInNewForm,  // left as it is, in a new form already
  kMalformed,  // "Error parsing": the temporary file keeps what converted before the fault
  kReplace,    // converted whole: the backup is made and the conversion takes the map's place
};

// The stages up to the map's conversion: names and refusals, opening, identity and lock, the form,
// and the conversion itself, into the temporary file (in a dry run, into nothing).
Decision Decide(Turn& turn) {
  if (RefusedByItsNames(turn) || !OpenedAndLocked(turn)) return Decision::kRefused;
  const FormCheck form = FormBeforeConverting(turn);
  if (turn.nulAt >= 0) return Decision::kHoldsNul;
  if (form == FormCheck::kConverted || form == FormCheck::kBracketedAxes) {
    turn.bracketedAxes = form == FormCheck::kBracketedAxes;
    return Decision::kInNewForm;
  }
  if (!OpenTemporaryFile(turn)) return Decision::kRefused;
  turn.converting = true;
  switch (ConvertIntoTemporaryFile(turn)) {
    case MapOutcome::kAlreadyConverted:
      return Decision::kInNewForm;
    case MapOutcome::kHoldsNul:
      return Decision::kHoldsNul;
    case MapOutcome::kMalformed:
      return Decision::kMalformed;
    case MapOutcome::kConverted:
      break;
  }
  return Decision::kReplace;
}

// A map that did not convert whole: the temporary file stays, holding what converted before the
// fault, and no later map may take it; `place` is where a dry run foresees it.
bool LeftMalformed(Turn& turn, std::string place) {
  turn.conversion.outputFile.Close(false);
  Say("Error parsing %s\n", turn.path);
  turn.run.temporariesLeft.Add(
      {turn.tempInfo.device, turn.tempInfo.inode, turn.path, turn.tempName, std::move(place), {}});
  return false;
}

// The decision carried out in a real run; in a dry run only reported, as the real run would say
// it, with the backup it would make recorded where that would stand. True when the map is done
// (see TurnResult).
bool Conclude(Turn& turn, Decision decision, bool* wouldConvert) {
  TextWriter& out = turn.conversion.outputFile;
  const bool real = !turn.dryRun;
  switch (decision) {
    case Decision::kRefused:
      return false;
    case Decision::kHoldsNul:
      // The temporary file this run just made goes again, or a stale one, as beside a map already
      // converted; a file made there since the turn began is another's.
      if (turn.converting) {
        out.Discard();
      } else if (real && turn.StaleTemporaryFound()) {
        platform::Delete(turn.tempName);
      }
      SayHoldsNul(turn);
      return false;
    case Decision::kInNewForm:
      // The temporary file this run just made goes again, or a stale one: the map stays as it is.
      if (turn.converting) {
        out.Discard();
      } else if (real && turn.StaleTemporaryFound()) {
        platform::Delete(turn.tempName);
      }
      SayInNewForm(turn.path, turn.bracketedAxes);
      return true;
    case Decision::kMalformed:
      return LeftMalformed(turn, real ? std::string() : PlaceOf(turn.tempName));
    case Decision::kReplace:
      break;
  }
  if (real) {
    FinishTemporaryFile(turn);
    Say("%5i entities\n", turn.entityCount);
    return BackedUpAndReplaced(turn);
  }
  out.Close(false);
  Say("%5i entities\n", turn.entityCount);
  if (IsDirectory(turn.backupName)) {
    Say("Couldn't replace %s: the converted map stays in %s\n", turn.path, turn.tempName);
    return false;
  }
  turn.run.backupsMade.Add({turn.mapEntry.device, turn.mapEntry.inode, turn.path, turn.backupName,
                            PlaceOf(turn.backupName), PlaceOf(turn.path)});
  *wouldConvert = true;
  return true;
}

}  // namespace

TurnResult ConvertMapFile(RunState& run, Conversion& conversion, const char* path,
                          Prepared* prepared, Batch* batch, PendingReplace* pending) {
  Say("--------------\n%s\n", path);
  TurnResult result;
  const std::size_t notReplaced = run.notReplaced;
  platform::RanShort();  // what calls before the turn met is theirs
  try {
    Turn turn(run, conversion, path, prepared, batch, pending);
    result.done = Conclude(turn, Decide(turn), &result.wouldConvert);
  } catch (const FatalErrorExit&) {
    if (batch == nullptr || !platform::RanShort()) throw;
    result.failedShort = true;
    return result;
  } catch (const std::bad_alloc&) {
    if (batch == nullptr) throw;
    result.failedShort = true;
    return result;
  }
  result.ranShort = batch != nullptr && platform::RanShort();
  // A replacement left undone for want of a resource is made again, one map at a time.
  result.failedShort = result.ranShort && !result.done && run.notReplaced != notReplaced;
  return result;
}

bool FinishReplace(RunState& run, PendingReplace& pending, Batch* batch, bool linkSynced) {
  const char* path = pending.path.c_str();
  const char* backupName = pending.backupName.c_str();
  const char* tempName = pending.tempName.c_str();
  ReplaceResult result =
      ReplaceAfterLink(path, backupName, tempName, pending.map, pending.converted, pending.expected,
                       linkSynced, batch == nullptr);
  // The locks go once the names are settled.
  pending.map = platform::File();
  pending.converted = platform::File();
  pending.linked = false;
  return ReportReplace(run, result, path, backupName, tempName, pending.expected.mapEntry, batch);
}

}  // namespace korvel
