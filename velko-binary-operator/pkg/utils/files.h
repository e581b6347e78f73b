// File and folder functions of the operator: making, testing, listing,
// copying and emptying folders and files, and the small file layer the other
// utilities share.
//
// Failures are plain errors in the form "<operation> <path>: <reason>";
// nothing here logs. Files are streamed through fixed buffers, never read
// whole, except by ReadWholeFile.
//
// Thread-safe: no shared state; calls on the same paths are not coordinated.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/common/result.h"

namespace velko::utils {

// "<op> <path>: <reason of errno err>".
kit::Error PathError(std::string_view op, std::string_view path, int err);

// An open file descriptor, closed when the object goes.
class File {
 public:
  enum Flags : int { kRead = 1, kWrite = 2, kCreate = 4, kTruncate = 8, kAppend = 16 };
  // `mode` is used when the file is created (before the umask).
  static kit::Result<File> Open(std::string_view path, int flags, mode_t mode = 0);

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Up to `n` bytes; 0 at the end of the file.
  kit::Result<std::size_t> Read(char* buf, std::size_t n);
  kit::Result<void> WriteAll(std::string_view data);
  // Empties the file and writes `data` as its whole content.
  kit::Result<void> ReplaceContent(std::string_view data);
  // Closes now and reports a failure to close.
  kit::Result<void> Close();

 private:
  friend kit::Result<File> CreateTempBeside(std::string_view path, std::string_view tag,
                                            mode_t mode);
  friend kit::Result<void> CopyToNewFileAsIs(std::string_view src, std::string_view dst);
  friend class FileSet;
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// <dir>/<name>, with one "/" between them.
std::string JoinPath(std::string_view dir, std::string_view name);
// The folder `path` lies in: what stands before its last "/" ("/" for an
// entry of the root, "." for a bare name).
std::string FolderOf(std::string_view path);
// A new hidden file in the folder of `path`, named ".<name>.<tag>-" and
// eight random characters (another name is tried when one is taken), open
// for writing and created with `mode`: where a file that is to replace or
// become `path` is written before it is renamed into place. Hidden and not
// ending in the file's extension, so nothing that reads the folder's *.cnf
// or *.toml files takes it for one of them.
kit::Result<File> CreateTempBeside(std::string_view path, std::string_view tag, mode_t mode);

// The whole content of a file.
kit::Result<std::string> ReadWholeFile(std::string_view path);
// Writes `data` as the whole content of `path`, created with `mode` when
// missing, emptied first when it exists.
kit::Result<void> WriteWholeFile(std::string_view path, std::string_view data, mode_t mode);

// How ReplaceFile sets the mode of the new content.
struct ReplaceMode {
  // Mode of a file that did not exist before (before the umask).
  mode_t create = 0644;
  // The content holds secrets: an existing file's mode is narrowed to its
  // owner's read and write bits as well.
  bool secret = false;
  // FileSet only: the staged file stays this process's own instead of
  // taking the old file's owner and group (the caller hands it over
  // itself), and takes only the old file's permission bits, not its
  // set-ID or sticky bits. A secret is then never written into a file
  // that another account owns.
  bool own = false;
};
// Replaces the content of `path` with `data` so that a failure or a crash at
// any point leaves either the old file or the new one, whole: the data goes
// into a new file of a unique name in the same folder, which takes the old
// file's mode, owner and group, is flushed to disk and renamed over `path`;
// then the folder is flushed. A symbolic link at `path` stays and the file
// it leads to is replaced. On a failure before the rename the new file is
// removed and the old one is untouched; a failure to flush the folder after
// the rename is returned as well (the new content is then in place, but may
// not outlive a crash). An old file whose owner cannot be given to the new
// one (a caller that is not root) is not replaced.
kit::Result<void> ReplaceFile(std::string_view path, std::string_view data, ReplaceMode mode = {});

// Files that are replaced together, as one set (a server's CA, certificate
// and key, which it cannot start with when they do not match), in a folder
// that others may write, so never through a link. Stage writes each new
// content beside its file; Commit then puts them all in place, or none.
// What was staged and not put in place is removed when the set goes.
//
// A set given a record (a file in a folder of the caller's own) survives
// the end of its process at any point: every staged and kept name is
// recorded (flushed) before it is made, the record says so before the first
// rename and it goes last; RepairFileSet then makes the set whole again and
// removes those names. A record that stands when the first file is staged
// (an earlier set not yet repaired) fails the Stage.
//
// Thread-compatible: one thread owns a FileSet; sets on the same paths are
// not coordinated (the caller serialises them, and their repair).
class FileSet {
 public:
  // `record`: where Commit notes the set while it puts it in place; empty
  // for none.
  explicit FileSet(std::string record = "") : record_(std::move(record)) {}
  FileSet(const FileSet&) = delete;
  FileSet& operator=(const FileSet&) = delete;
  ~FileSet();

  // Looks at `path` without following a link: a name that is a symbolic
  // link or anything but a regular file is refused and nothing is written.
  // Then writes `data` into a new file of a unique hidden name beside it,
  // with the old file's owner, group and mode (the mode narrowed as
  // ReplaceFile does; see `mode.own`), or `mode.create` for a new file, and
  // flushes it.
  kit::Result<void> Stage(std::string_view path, std::string_view data, ReplaceMode mode = {});
  // The new file staged for the i-th Stage, where work such as a change of
  // owner is done before Commit.
  const std::string& staged(std::size_t i) const { return entries_[i].tmp; }

  // Gives every old file a second, hidden name (kept), writes the record,
  // then renames the staged files over their paths in the order staged.
  // When a step fails, each file already put in place gives way to its old
  // one again (or goes, where there was none), the staged and kept names
  // go, `failed` gets the index of the file that failed, and the error is
  // returned; a put-back that fails keeps the record (and the kept names)
  // for RepairFileSet. The folders are flushed either way. Once every
  // rename has succeeded the commit has: a failure to flush the folders or
  // close the record (a kept name that cannot be removed among them) then
  // keeps the record (its repair keeps the new set and removes what is
  // left) and is told in `unsettled`, not returned. A failure to write the
  // record's "commit" keeps the record and the kept names too: its repair
  // finds nothing put in place. Commit runs once.
  kit::Result<void> Commit(std::size_t* failed = nullptr, std::string* unsettled = nullptr);

  // Tests: called once the kept names are made (0), and after each rename
  // of Commit with the number of files put in place so far (a test ends
  // the process there).
  void SetRenameHook(std::function<void(std::size_t)> hook) { rename_hook_ = std::move(hook); }

 private:
  struct Entry {
    std::string path;
    std::string tmp;  // empty once in place
    bool existed = false;
  };
  // A new staged file beside `path` (an entry for it added; with a record,
  // its name recorded first).
  kit::Result<File> MakeStaged(const std::string& path, bool exists, mode_t mode);
  // Writes the record in its "staged" phase, listing the entries; removes
  // it when there are none.
  kit::Result<void> NoteStaged() const;

  std::vector<Entry> entries_;
  std::string record_;
  bool committed_ = false;  // Commit settles the record from its start on
  std::function<void(std::size_t)> rename_hook_;
};

// What RepairFileSet found and did.
enum class SetRepair {
  kNone,    // no record
  kOldSet,  // the old set stands (put back where files had been replaced)
  kNewSet,  // every file had been put in place: the new set stands
  kWhole,   // the set was whole already (none or every file renamed, as its
            // record said); only what was left beside it went
};
// Makes whole the set whose Stage or Commit the record at `record` tells
// of, cut short by the end of its process: when every file had been
// renamed into place the new set stands; else the files renamed so far
// (none before Commit's first rename) give way to their kept old ones (one
// that had none goes), as a failed Commit does. Then the staged and kept
// names go, and the record last; a name that cannot be removed keeps the
// record (saying the set is whole) and fails the repair, and the next one
// removes it. Only the names that the record lists are touched, and only
// regular files; the record is taken only when its staged and kept names
// are of the form Stage and Commit make beside their file (".<name>.tmp-"
// or ".<name>.old-" and eight letters or digits, in the file's folder)
// and, when `paths` is not empty, every file it names is one of `paths`:
// else nothing is changed, the record stays and the error says why. Where a file
// that the decision or the put-back needs (a path, a kept name) is missing
// or is not a regular file, or a path holds neither its old nor its new
// file, nothing is changed, the record stays and the error says why. Each
// step can be cut short again: the same record then finishes it.
kit::Result<SetRepair> RepairFileSet(const std::string& record,
                                     const std::vector<std::string>& paths = {});

// Flushes the entries of the folder `dir` (names made, renamed or removed
// in it) to disk.
kit::Result<void> SyncFolder(const std::string& dir);
// Flushes the whole file system that holds the folder `dir`: every file
// written and every change of owner or mode on it.
kit::Result<void> SyncFileSystemOf(const std::string& dir);
// Removes the file `path` (a missing one is no error) and flushes its
// folder, so that the removal outlives a crash.
kit::Result<void> RemoveFileSynced(const std::string& path);

// The names in the folder `path` ("." and ".." left out), sorted.
kit::Result<std::vector<std::string>> ReadDirNames(std::string_view path);

// Makes the folder `path` and every missing parent (`mode` before the umask;
// one trailing "/" is ignored; an existing folder is no error and keeps its
// mode). With `replace`, anything already at `path` is first removed with
// everything in it.
kit::Result<void> MkdirAll(std::string_view path, bool replace, mode_t mode = 0755);
// A fresh folder of its own, 0700, named `prefix` and six random
// characters, in `parent` or, when that is empty, in $TMPDIR (else /tmp).
kit::Result<std::string> MakeTempDir(std::string_view parent, std::string_view prefix);
// True when the status of `path` can be read.
bool ExistsPath(std::string_view path);
// True when `path` exists and is a folder.
bool ExistsDir(std::string_view path);
// Whether `path` is `folder` or lies inside it, compared on canonical paths
// (links resolved as far as the paths exist; "." elements and a trailing
// "/" do not count). An error when a path cannot be resolved.
kit::Result<bool> PathWithin(std::string_view path, std::string_view folder);
// Copies every byte of `src` into `dst` (created with `mode` before the umask
// when missing, emptied when it exists). A `dst` that is `src` itself (the
// same file reached by another path or link) is refused before anything is
// written, so the source is never emptied.
kit::Result<void> CopyFile(std::string_view src, std::string_view dst, mode_t mode = 0755);
// Copies `src` to the new file `dst` so that `dst` appears only whole and
// durable: the bytes go into a temporary file of a unique hidden name in
// `dst`'s folder (created with `mode`), which is flushed, then put in place
// under `dst` without replacing anything, and the folder is flushed. A `dst`
// that exists, or appears meanwhile, fails the copy ("... file exists") and
// is left as it was. On any failure the temporary file is removed and nothing
// stands under `dst`.
kit::Result<void> CopyToNewFile(std::string_view src, std::string_view dst, mode_t mode);
// The same for `src` opened without following a link, which must be a
// regular file: `dst` gets its mode, owner and group.
kit::Result<void> CopyToNewFileAsIs(std::string_view src, std::string_view dst);
// Removes every entry of the folder `path` with everything inside, keeping
// the folder; a missing path is no error. The first failure ends it.
kit::Result<void> CleanDirectory(std::string_view path);

struct FileEntry {
  std::string Name;
  std::int64_t Size = 0;
  mode_t Mode = 0;  // type and permission bits as stat gives them
  std::chrono::system_clock::time_point ModTime;
};
// The entries of the folder `path` sorted by name, only those whose names
// begin with `prefix` when it is not empty; links are described, not
// followed. A path that is not a folder is "path '<path>' is not directory".
kit::Result<std::vector<FileEntry>> ListFiles(std::string_view path, std::string_view prefix);

}  // namespace velko::utils
