/*
 * Unpacks an update archive held in memory into a new folder, then swaps that folder with the
 * installed app and keeps the old one for rollback. install_archive picks names beside the app
 * folder, has unpack_archive fill the new one and looks for the program in it, and only then
 * touches the installed copy. unpack_archive streams entries from a libarchive reader to a disk
 * writer, and an entry must pass the path, link, type and declared-size checks before its header
 * is written. Refusals are thrown as InstallError after the half-made folder is removed.
 */
#include "updates/installer.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <random>

namespace kavio::desktop {
namespace {

namespace fs = std::filesystem;

// libarchive's free calls also close a handle that is still open, so a throw in the middle of
// unpacking needs no cleanup of its own.
struct ReaderFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

// A relative path with no ".." step.
bool safe_relative(const fs::path& p) {
  if (p.empty() || p.is_absolute() || p.has_root_name()) return false;
  // Whole steps are compared, so "a/..b" passes, while "a/../b" is refused even though it would
  // end up inside.
  for (const auto& step : p)
    if (step == "..") return false;
  return true;
}

// A link target that, seen from the link's folder, stays inside the copy.
bool safe_link(const fs::path& link, const char* target) {
  if (!target || !*target) return false;
  fs::path t(target);
  if (t.is_absolute()) return false;
  // Worked out on the text alone, since the target may not be unpacked yet. Link "a/l" to "../b"
  // gives "a/../b", then "b", and passes; link "l" to "../../etc" keeps its leading ".." and is
  // refused.
  fs::path resolved = (link.parent_path() / t).lexically_normal();
  return !resolved.empty() && *resolved.begin() != "..";
}

std::string random_suffix() {
  std::random_device rd;
  static constexpr char HEX[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 8; ++i) s += HEX[rd() % 16];
  return s;
}

void remove_quietly(const std::string& path) {
  // The error_code form does not throw on file system errors, so cleanup inside a catch block
  // cannot replace the error being reported. A path that does not exist is no error either.
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Swaps two existing paths in one step where the file system allows it.
bool exchange(const std::string& a, const std::string& b) {
#ifdef RENAME_EXCHANGE
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
#else
  (void)a;
  (void)b;
  return false;
#endif
}

}  // namespace

void unpack_archive(std::string_view bytes, const std::string& dest, const InstallLimits& limits) {
  // Stands outside the try block: mkdir fails when dest already exists, and the handler below
  // would then delete a folder this call did not make.
  if (::mkdir(dest.c_str(), 0755) != 0) throw InstallError("could not create the unpack folder");
  try {
    std::unique_ptr<archive, ReaderFree> in(archive_read_new());
    archive_read_support_filter_all(in.get());
    archive_read_support_format_all(in.get());
    // The reader works straight from the caller's bytes, which must stay alive until unpacking
    // ends.
    if (archive_read_open_memory(in.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
      throw InstallError("the update archive could not be read");

    std::unique_ptr<archive, WriterFree> out(archive_write_disk_new());
    // libarchive's flag against absolute paths is left out on purpose: entries get an absolute
    // path under root further down, and the flag would refuse them.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                  ARCHIVE_EXTRACT_NO_OVERWRITE);
    // Entries are written under the resolved folder, so the link check of
    // the writer never trips over a linked ancestor of ours; our own checks
    // below keep every entry relative and inside.
    std::error_code ec;
    std::string root = fs::canonical(dest, ec).string();
    if (ec) throw InstallError("could not create the unpack folder");

    std::uint64_t total = 0, entries = 0;
    archive_entry* entry = nullptr;
    for (;;) {
      int r = archive_read_next_header(in.get(), &entry);
      if (r == ARCHIVE_EOF) break;
      // ARCHIVE_WARN still delivers a usable entry, so it is let through.
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN) throw InstallError("the update archive is damaged");
      if (++entries > limits.max_entries) throw InstallError("the update archive has too many entries");

      const char* name = archive_entry_pathname(entry);
      if (!name || !safe_relative(name)) throw InstallError("the update archive holds an unsafe path");
      auto type = archive_entry_filetype(entry);
      // A hard link is known by its link field and not by its file type, so the type test below
      // would not catch it.
      if (archive_entry_hardlink(entry)) throw InstallError("the update archive holds a hard link");
      if (type == AE_IFLNK) {
        if (!safe_link(name, archive_entry_symlink(entry)))
          throw InstallError("the update archive holds an unsafe link");
      } else if (type != AE_IFREG && type != AE_IFDIR) {
        throw InstallError("the update archive holds a special file");
      }
      if (archive_entry_size_is_set(entry)) {
        // Adds up declared sizes over the whole archive, so an entry that would pass the limit is
        // refused before any of it reaches the disk. Reaching the limit exactly is allowed.
        total += static_cast<std::uint64_t>(archive_entry_size(entry));
        if (total > limits.max_unpacked_bytes) throw InstallError("the update archive is too large");
      }
      // No owner, set-id or sticky bits from the archive.
      archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
      std::string full = root + "/" + name;
      archive_entry_set_pathname(entry, full.c_str());

      if (archive_write_header(out.get(), entry) != ARCHIVE_OK) throw InstallError("the update could not be unpacked");
      if (type == AE_IFREG) {
        const void* buf;
        size_t size;
        la_int64_t offset;
        // Counts the bytes that really come out of this one entry, since a format may declare no
        // size.
        std::uint64_t written = 0;
        for (;;) {
          int d = archive_read_data_block(in.get(), &buf, &size, &offset);
          if (d == ARCHIVE_EOF) break;
          if (d != ARCHIVE_OK) throw InstallError("the update archive is damaged");
          written += size;
          if (written > limits.max_unpacked_bytes) throw InstallError("the update archive is too large");
          // The offset is passed along because the blocks of a sparse file can leave gaps between
          // them.
          if (archive_write_data_block(out.get(), buf, size, offset) != ARCHIVE_OK)
            throw InstallError("the update could not be unpacked");
        }
      }
      if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) throw InstallError("the update could not be unpacked");
    }
    // The disk writer puts off some folder times and modes until close, so errors from these show
    // up only here, before the caller may swap the folder in.
    if (archive_write_close(out.get()) != ARCHIVE_OK) throw InstallError("the update could not be unpacked");
    if (entries == 0) throw InstallError("the update archive is empty");
  } catch (...) {
    // Unwinding has already freed both archive handles here, so no file in the folder is still
    // open.
    remove_quietly(dest);
    throw;
  }
}

std::string install_archive(std::string_view archive, const std::string& app_folder, const std::string& program_name,
                            const InstallLimits& limits) {
  fs::path app = fs::path(app_folder).lexically_normal();
  // "/opt/app/" has an empty file name and becomes "/opt/app". With the slash left on, the names
  // below would turn into "/opt/app/.new-..." and lie inside the app folder.
  if (app.has_filename() == false) app = app.parent_path();
  std::string app_s = app.string();
  std::string fresh = app_s + ".new-" + random_suffix();
  std::string previous = app_s + ".previous";

  unpack_archive(archive, fresh, limits);
  struct stat st {};
  std::string program = fresh + "/" + program_name;
  // lstat does not follow links, so a symbolic link under the program's name is refused even if it
  // points at an executable.
  if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR)) {
    remove_quietly(fresh);
    throw InstallError("the update archive does not hold the program");
  }

  // The older rollback copy makes room for the one we are about to keep.
  remove_quietly(previous);
  // A false result leaves both paths as they were, so the two renames below start from the same
  // state.
  if (exchange(fresh, app_s)) {
    // The old copy now sits under the fresh name; keep it there if the
    // rename fails rather than lose the rollback.
    if (::rename(fresh.c_str(), previous.c_str()) != 0) return fresh;
    return previous;
  }
  // The old copy has to move first, because a folder cannot be renamed onto one that is not empty.
  if (::rename(app_s.c_str(), previous.c_str()) != 0) {
    remove_quietly(fresh);
    throw InstallError("the installed copy could not be moved aside");
  }
  if (::rename(fresh.c_str(), app_s.c_str()) != 0) {
    ::rename(previous.c_str(), app_s.c_str());  // put the old copy back
    remove_quietly(fresh);
    throw InstallError("the new copy could not be moved into place");
  }
  return previous;
}

}  // namespace kavio::desktop
