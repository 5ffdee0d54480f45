/*
 * Walks a checkout for source files, asks a model which of them matter, sends those back with
 * numbered lines and turns the reply into a draft flow spec on disk.
 * author_from_code_with_progress runs the steps in order, and each failure ends the run at once as
 * a CodeAuthorError. The list from source_files bounds what read_pick accepts, and the picked list
 * in turn bounds which files numbered_sources opens and which citations parse_draft keeps. A model
 * reply can therefore name a path but never introduce one. The path checks rest on canonical and
 * within, which the walk and the reader share.
 */
#include "model/code_author.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "base/fs.h"
#include "base/os_error.h"
#include "base/unicode.h"
#include "flow/spec.h"

namespace vs::model {

namespace {

// Folders of dependencies and build output, never walked.
constexpr std::string_view kSkippedFolders[] = {"node_modules", "dist",     "build",    "out",
                                                "target",       "vendor",   "coverage", "__pycache__"};

// The extensions of listed source files, compared with letter case.
constexpr std::string_view kSourceExtensions[] = {
    "ts",  "tsx",  "js",     "jsx",    "mjs", "vue",  "svelte", "astro", "html", "htm", "py",  "rb",    "erb",
    "go",  "java", "kt",     "cs",     "cshtml", "razor", "php", "twig",  "hbs",  "j2",  "jinja", "xml", "properties"};
// Adding or dropping an extension breaks the build until this count is changed too.
static_assert(std::size(kSourceExtensions) == 26);

// The prefixes of a draft reply's lines, each with the kind it gives.
struct DraftPrefix {
  std::string_view prefix;
  DraftLine::Kind kind;
};
// No prefix here starts another one, so a reply line matches at most one entry and the order of
// the table does not matter. The draft prompt spells the same three prefixes out by hand, so a
// change here needs one there.
constexpr DraftPrefix kDraftPrefixes[] = {{"STEP:", DraftLine::Kind::Action},
                                          {"ASSERT:", DraftLine::Kind::Assert},
                                          {"UNEXPLAINED:", DraftLine::Kind::Flagged}};

bool has_source_extension(std::string_view name) {
  const Path path(name);
  auto ext = path.extension();
  if (!ext) return false;
  return std::find(std::begin(kSourceExtensions), std::end(kSourceExtensions), *ext) != std::end(kSourceExtensions);
}

// Compares the whole name: "build" is skipped at any depth, while "build2" is walked.
bool skipped_folder(std::string_view name) {
  return std::find(std::begin(kSkippedFolders), std::end(kSkippedFolders), name) != std::end(kSkippedFolders);
}

// The canonical path of `p`, or none when it cannot be resolved.
std::optional<std::string> canonical(const std::string& p) {
  // c_str() would end at the first NUL byte and realpath would resolve a shorter, different path.
  // This return does not set errno, which is why callers fall back to ENOENT when errno is 0.
  if (p.find('\0') != std::string::npos) return std::nullopt;
  // With a null buffer realpath allocates the result itself, so it is copied into a string and
  // then freed here.
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return std::nullopt;
  std::string out(r);
  ::free(r);
  return out;
}

// Both arguments must already be canonical, since this is a plain text comparison that knows
// nothing of ".." or links.
bool within(const std::string& canonical_path, const std::string& root) {
  if (canonical_path == root) return true;
  // The added "/" keeps siblings out: with root "/srv/app", "/srv/app/x" is inside but
  // "/srv/app2/x" is not. For root "/" it would give "//", which no canonical path below the root
  // starts with, hence the special case.
  const std::string prefix = root == "/" ? root : root + "/";
  return canonical_path.compare(0, prefix.size(), prefix) == 0;
}

// Lines split at line feeds, a carriage return before a line feed
// dropped, no line after a final line feed.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, so the caller must keep that text alive while it uses them.
  // "a\r\nb\n" gives "a" and "b", and an empty text gives no lines at all.
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // A carriage return at the very end of the text, with no line feed after it, stays part of the
    // line.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}

// An unsigned 32-bit decimal number, with an optional leading "+".
std::optional<uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checking after every digit keeps v below 2^32 before the next multiplication, so the 64-bit
    // value cannot overflow however long the input is. "4294967295" is accepted and "4294967296"
    // gives none.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

CodeAuthorError code_author_error(CodeAuthorError::Kind kind, std::string path = {}) {
  CodeAuthorError e;
  e.kind = kind;
  e.path = std::move(path);
  return e;
}

CodeAuthorError code_author_agent_error(AgentError a) {
  CodeAuthorError e = code_author_error(CodeAuthorError::Kind::Agent);
  e.agent = std::move(a);
  return e;
}

CodeAuthorError spec_error(flow::SpecError s) {
  CodeAuthorError e = code_author_error(CodeAuthorError::Kind::Spec);
  e.spec = std::move(s);
  return e;
}

// The walk of source_files.
struct Walk {
  std::string root;  // canonical
  std::vector<std::string> patterns;
  // Device and inode of each folder entered so far. Files are not recorded, so a file and a link
  // to it inside the root are both listed.
  std::set<std::pair<dev_t, ino_t>> visited;
  std::vector<std::string> found;

  // `dir` is the folder as reached from the checkout path, `rel` its path
  // relative to the checkout ("" for the checkout itself).
  Result<void, CodeAuthorError> folder(const std::string& dir, const std::string& rel) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return err(CodeAuthorError::io(Path(dir), os_error_text(errno)));
    // All names are read and the folder is closed before any entry is visited, so the recursion
    // holds no open descriptor per level.
    std::vector<std::string> names;
    for (;;) {
      // readdir returns null both at the end and on failure; only errno tells them apart, so it
      // has to be cleared before each call.
      errno = 0;
      dirent* e = ::readdir(d);
      if (!e) {
        // Saved first because closedir may change errno.
        int failure = errno;
        ::closedir(d);
        if (failure != 0) return err(CodeAuthorError::io(Path(dir), os_error_text(failure)));
        break;
      }
      std::string name(e->d_name);
      if (name == "." || name == "..") continue;
      names.push_back(std::move(name));
    }
    // In byte order, so that a folder reached both directly and through a
    // link is always listed under the same name.
    std::sort(names.begin(), names.end());
    // An error in any entry ends the whole walk, so one subfolder that cannot be opened fails
    // source_files instead of giving a partial list.
    for (const std::string& name : names) VS_TRY_VOID(entry(dir, rel, name));
    return {};
  }

  Result<void, CodeAuthorError> entry(const std::string& dir, const std::string& parent_rel, const std::string& name) {
    if (name.empty() || name[0] == '.') return {};
    const std::string path = dir + "/" + name;
    // Only the listed name goes through lossy_utf8. The path used for system calls and the parent
    // path handed down to folder keep the raw bytes of the name.
    const std::string rel = lossy_utf8(parent_rel.empty() ? name : parent_rel + "/" + name);
    std::string rel_slashes = rel;
    std::replace(rel_slashes.begin(), rel_slashes.end(), '\\', '/');
    // Tested before the entry is looked at, so an ignored folder is never entered and nothing
    // below it needs a match of its own.
    if (ignored(rel_slashes, patterns)) return {};

    struct stat lst {};
    if (::lstat(path.c_str(), &lst) != 0) return err(CodeAuthorError::io(Path(dir), os_error_text(errno)));
    // For anything but a link the lstat result is already the right one. A link replaces it with
    // its target's data, so that a linked folder is treated as a folder and gets the target's
    // identity in `visited`.
    struct stat st = lst;
    if (S_ISLNK(lst.st_mode)) {
      // A link is followed only to a target inside the root.
      auto target = canonical(path);
      // A dangling link has no canonical path and is left out silently, just as one that leads
      // outside the root; neither is an error.
      if (!target || !within(*target, root)) return {};
      if (::stat(path.c_str(), &st) != 0) return {};
    }
    if (S_ISDIR(st.st_mode)) {
      if (skipped_folder(name)) return {};
      // insert reports false for a folder already entered, which ends link loops such as a link
      // back to a parent folder.
      if (!visited.insert({st.st_dev, st.st_ino}).second) return {};
      return folder(path, parent_rel.empty() ? name : parent_rel + "/" + name);
    }
    // Whatever is not a folder is judged by its name alone; its content is first touched in
    // numbered_sources.
    if (has_source_extension(name)) found.push_back(rel_slashes);
    return {};
  }
};

}  // namespace

CodeAuthorError CodeAuthorError::io(const Path& path, std::string detail) {
  CodeAuthorError e = code_author_error(Kind::Io, path.display());
  e.detail = std::move(detail);
  return e;
}

std::string CodeAuthorError::display() const {
  switch (kind) {
    case Kind::NothingToRead: return "nothing to read under '" + path + "': no source files, or the model picked none";
    case Kind::NoSteps: return "no steps were drafted from the code - nothing to draft";
    case Kind::Spec: return "model produced a draft that does not parse as a flow spec: " + (spec ? spec->text() : "");
    case Kind::Agent: return agent ? agent->display() : "";
    case Kind::Io: return "io error at '" + path + "': " + detail;
  }
  // Reached only if `kind` holds a value outside the enumeration, since every enumerator returns
  // above.
  return "";
}

std::vector<std::string> ignore_patterns(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : split_lines(text)) {
    std::string_view p = trim(line);
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    // Stripping slashes first means a line of only "/" becomes empty and is dropped here, while
    // "/dist/" is kept as "dist". No empty pattern gets out, so `ignored` can take p[0] as a real
    // first character.
    if (p.empty() || p[0] == '#' || p[0] == '!') continue;
    out.emplace_back(p);
  }
  return out;
}

bool ignored(std::string_view rel, const std::vector<std::string>& patterns) {
  for (const std::string& p : patterns) {
    // Only a leading star is a wildcard: "*.log" matches "a/b.log", and "*" alone matches every
    // path because the rest is empty. A star further on in a pattern such as "foo*" is compared as
    // a plain character.
    if (p[0] == '*') {
      const std::string_view rest = std::string_view(p).substr(1);
      if (rest.find('*') != std::string_view::npos) continue;
      if (rel.size() >= rest.size() && rel.substr(rel.size() - rest.size()) == rest) return true;
      continue;
    }
    if (rel == p) return true;
    // The next character must be "/", so "docs/api" covers "docs/api/x.ts" but not
    // "docs/apis/x.ts".
    if (rel.size() > p.size() && rel.substr(0, p.size()) == p && rel[p.size()] == '/') return true;
    size_t pos = 0;
    // Compares p with each segment in turn: "gen" matches "src/gen/a.ts" at the second one. A
    // pattern containing "/" can never match here, because a segment has none, and depends on the
    // two tests above. After the last segment pos becomes rel.size() + 1, which ends the loop.
    while (pos <= rel.size()) {
      size_t slash = rel.find('/', pos);
      if (slash == std::string_view::npos) slash = rel.size();
      if (rel.substr(pos, slash - pos) == p) return true;
      pos = slash + 1;
    }
  }
  return false;
}

Result<std::vector<std::string>, CodeAuthorError> source_files(const Path& repo) {
  Walk walk;
  auto root = canonical(repo.str());
  if (!root) return err(CodeAuthorError::io(repo, os_error_text(errno ? errno : ENOENT)));
  walk.root = *root;
  // The one ignore file, read only when it lies inside the root.
  const std::string gitignore = repo.str() + "/.gitignore";
  // A missing, outside or unreadable ignore file is not an error; the walk then runs with no
  // patterns.
  if (auto target = canonical(gitignore); target && within(*target, walk.root)) {
    if (auto text = read_file(*target, limits::kIgnoreFile); text.ok()) walk.patterns = ignore_patterns(*text);
  }
  struct stat st {};
  if (::stat(repo.str().c_str(), &st) != 0) return err(CodeAuthorError::io(repo, os_error_text(errno)));
  // The checkout itself counts as visited, so a link inside it that points back to the top is not
  // walked again.
  walk.visited.insert({st.st_dev, st.st_ino});
  VS_TRY_VOID(walk.folder(repo.str(), ""));
  // Sorting names folder by folder does not give byte order of whole paths. The walk finds
  // "a/x.ts" before "a.ts", since "a" sorts first, yet "." comes before "/", so the final order is
  // "a.ts", "a/x.ts".
  std::sort(walk.found.begin(), walk.found.end());
  return std::move(walk.found);
}

// read_pick relies on the `FILE: <path>` form asked for here. The 12 in the text is written by
// hand and has to follow kMaxPickedFiles.
const std::string& pick_system_prompt() {
  static const std::string prompt =
      "You choose which source files of an app to read in order to write a UI test that reaches a stated "
      "outcome. Pick the files that show how a user gets there: routes and navigation, the pages and "
      "components on the way, the forms they fill in, and where the text the outcome mentions is rendered "
      "(including message bundles). Respond with ONLY lines of the form `FILE: <path>` using paths exactly "
      "as listed, most useful first, at most 12.";
  return prompt;
}

std::string pick_user_prompt(std::string_view goal, const std::optional<std::string>& url,
                             const std::vector<std::string>& files) {
  std::string text = "Outcome: " + std::string(goal) + "\n";
  if (url) text += "The flow starts at " + *url + ".\n";
  text += "Files:\n";
  // read_pick applies the same limit, so a path beyond the first 3000 is neither shown nor
  // accepted.
  const size_t n = std::min(files.size(), kMaxListedFiles);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) text += '\n';
    text += files[i];
  }
  return text;
}

std::vector<std::string> read_pick(std::string_view reply, const std::vector<std::string>& files) {
  const size_t listed = std::min(files.size(), kMaxListedFiles);
  std::vector<std::string> picked;
  for (std::string_view raw : split_lines(reply)) {
    std::string_view line = trim(raw);
    if (line.substr(0, 5) != "FILE:") continue;
    const std::string path(trim(line.substr(5)));
    // Only accepted paths count towards the limit; unknown and repeated ones are passed over
    // without using up a place.
    if (picked.size() >= kMaxPickedFiles) break;
    // The path must equal a listed one exactly, which keeps invented paths and ones with ".." that
    // were never listed away from the reader.
    if (std::find(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(listed), path) ==
        files.begin() + static_cast<std::ptrdiff_t>(listed))
      continue;
    if (std::find(picked.begin(), picked.end(), path) != picked.end()) continue;
    picked.push_back(path);
  }
  return picked;
}

Result<std::vector<std::string>, AgentError> pick_files(std::string_view goal, const std::optional<std::string>& url,
                                                        const std::vector<std::string>& files, ModelClient& client) {
  std::string reply = VS_TRY(client.complete(pick_system_prompt(), pick_user_prompt(goal, url, files)));
  // A reply without a usable line gives an empty list, not an error;
  // author_from_code_with_progress turns that into NothingToRead.
  return read_pick(reply, files);
}

Result<std::string, CodeAuthorError> numbered_sources(const Path& repo, const std::vector<std::string>& picked) {
  auto root = canonical(repo.str());
  if (!root) return err(CodeAuthorError::io(repo, os_error_text(errno ? errno : ENOENT)));
  std::string text;
  for (const std::string& rel : picked) {
    const Path file = repo.join(Path(rel));
    // The file is opened by its resolved path, and only inside the root.
    auto target = canonical(file.str());
    // The file may have vanished since the walk. One picked file that cannot be resolved or read
    // fails the whole call.
    if (!target) return err(CodeAuthorError::io(file, os_error_text(errno ? errno : ENOENT)));
    if (!within(*target, *root))
      return err(CodeAuthorError::io(file, "the file lies outside the checkout and is not read"));
    // A FIFO or device in the checkout is refused rather than waited on.
    auto opened = open_for_reading(*target);
    if (!opened) return err(CodeAuthorError::io(file, os_error_text(opened.error())));
    const int fd = *opened;
    std::string bytes(kMaxFileBytes, '\0');
    size_t got = 0;
    // read may return fewer bytes than asked for, so it is repeated until the buffer is full or
    // the file ends. An interrupted call is simply tried again.
    while (got < kMaxFileBytes) {
      ssize_t n = ::read(fd, bytes.data() + got, kMaxFileBytes - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int failure = errno;
        ::close(fd);
        return err(CodeAuthorError::io(file, os_error_text(failure)));
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    bytes.resize(got);
    // The byte cap can end in the middle of a character, so the bytes pass through lossy_utf8
    // before they are split and sent on.
    const std::string source = lossy_utf8(bytes);
    text += "=== " + rel + "\n";
    // Numbering starts again at 1 for each file, which is what the line number of a citation
    // refers to.
    size_t number = 0;
    for (std::string_view line : split_lines(source)) {
      text += std::to_string(++number) + ": ";
      text.append(line);
      text += '\n';
    }
    // Checked after a whole file has been added, so the text may run past the limit for a moment.
    // The cut then steps back over UTF-8 continuation bytes: if a three-byte character starts at
    // 199998, text[200000] is its last byte, the cut moves to 199998 and the character is dropped
    // whole.
    if (text.size() > kMaxSourceBytes) {
      size_t cut = kMaxSourceBytes;
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      text.resize(cut);
      break;
    }
  }
  return text;
}

// parse_draft reads exactly the prefixes and the ` @ <path>:<line>` ending described here, so
// wording and parser must change together.
const std::string& draft_system_prompt() {
  static const std::string prompt =
      "You write a UI test from an app's source code. The user states the outcome the test must prove; you "
      "are given the source files that matter, with line numbers. Work out how a user reaches that outcome "
      "from the starting page and write each step on its own line prefixed `STEP: `. "
      "Write steps using ONLY these forms. A quoted label is the element's VISIBLE text (its link text, "
      "button text, <label>, placeholder or aria-label) exactly as the code renders it; values and options "
      "are plain text, never quoted:\n"
      "- Go to /path\n"
      "- Click \"<visible text>\" (a link, tab, menu item or row)\n"
      "- Type <value> into the \"<label>\" field\n"
      "- Select <option> from the \"<label>\" field\n"
      "- Press the \"<label>\" button\n"
      "- Press Enter\n"
      "Asserts use: page shows <text>, or: the \"<target>\" shows <text>.\n"
      "\n"
      "End with one or more lines prefixed `ASSERT: ` that prove the outcome.\n"
      "\n"
      "Use only labels and paths the code actually shows. Where reaching the outcome needs something the "
      "code cannot give (sign-in credentials, a record that must already exist, a choice between several "
      "plausible paths), do NOT guess: write one line prefixed `UNEXPLAINED: ` saying plainly what is "
      "needed. Never write a password, token or key, even if one appears in the code.\n"
      "\n"
      "End EVERY line with ` @ <path>:<line>`: the file and line number where that label, route or "
      "behaviour is defined. Respond with ONLY the STEP:/ASSERT:/UNEXPLAINED: lines - no prose, no "
      "numbering, no code fences.";
  return prompt;
}

std::vector<CodeDraftLine> parse_draft(std::string_view reply, const std::vector<std::string>& picked) {
  std::vector<CodeDraftLine> out;
  for (std::string_view raw : split_lines(reply)) {
    const std::string_view line = trim(raw);
    for (const DraftPrefix& p : kDraftPrefixes) {
      if (line.substr(0, p.prefix.size()) != p.prefix) continue;
      const std::string_view body = trim(line.substr(p.prefix.size()));
      std::string_view text = body;
      std::optional<SourceRef> source;
      const size_t at = body.rfind(" @ ");
      if (at != std::string_view::npos) {
        const std::string_view citation = trim(body.substr(at + 3));
        const size_t colon = citation.rfind(':');
        if (colon != std::string_view::npos) {
          // Without a valid number the ending is not treated as a citation and stays in the text.
          // With one it is removed from the text even when the path was not picked; the line is
          // then kept with no source.
          if (auto number = parse_u32(citation.substr(colon + 1))) {
            text = trim(body.substr(0, at));
            const std::string path(citation.substr(0, colon));
            if (std::find(picked.begin(), picked.end(), path) != picked.end()) source = SourceRef{path, *number};
          }
        }
      }
      // A prefix with nothing after it yields no line. If that leaves the list empty, the caller
      // reports NoSteps.
      if (!text.empty()) out.push_back(CodeDraftLine{DraftLine{p.kind, std::string(text)}, std::move(source)});
      break;
    }
  }
  return out;
}

std::string insert_url(std::string_view draft, std::string_view url) {
  const std::string line = "url: " + yaml_quote(url) + "\n";
  // The surrounding line feeds make this match only a whole, unindented "steps:" line. The match
  // starts at the line feed before it, so at + 1 is where that line begins: in "app: x\nsteps:\n"
  // the match is at 6 and the url line goes in at 7.
  const size_t at = draft.find("\nsteps:\n");
  std::string text(draft);
  if (at == std::string_view::npos) return text + line;
  text.insert(at + 1, line);
  return text;
}

Result<CodeAuthorResult, CodeAuthorError> author_from_code_with_progress(const CodeAuthorOptions& options,
                                                                        const DraftingBackend& backend,
                                                                        const CodeProgress& progress) {
  // The client is set up first, so a backend problem is reported before the checkout is walked.
  auto client = drafting_client(backend.env);
  if (!client.ok()) return err(code_author_agent_error(std::move(client).error()));

  const std::vector<std::string> files = VS_TRY(source_files(options.repo));
  if (files.empty()) return err(code_author_error(CodeAuthorError::Kind::NothingToRead, options.repo.display()));
  // A draft that could not be written would spend the model calls for
  // nothing.
  if (auto target = check_draft_target(options.out); !target)
    return err(CodeAuthorError::io(options.out, os_error_text(target.error())));
  auto picked = pick_files(options.goal, options.url, files, **client);
  if (!picked.ok()) return err(code_author_agent_error(std::move(picked).error()));
  if (picked->empty()) return err(code_author_error(CodeAuthorError::Kind::NothingToRead, options.repo.display()));

  // An empty std::function throws when called, hence the test. The Reading events for all picked
  // files are sent before the first of them is opened.
  if (progress)
    for (const std::string& p : *picked) progress(CodeAuthorEvent{CodeAuthorEvent::Kind::Reading, p});
  const std::string sources = VS_TRY(numbered_sources(options.repo, *picked));
  if (progress) progress(CodeAuthorEvent{CodeAuthorEvent::Kind::Drafting, {}});

  const std::string user = "Outcome: " + options.goal + "\n" +
                           (options.url ? "The flow starts at " + *options.url + "." : std::string()) + "\n" +
                           sources;
  auto reply = (*client)->complete(draft_system_prompt(), user);
  if (!reply.ok()) return err(code_author_agent_error(std::move(reply).error()));

  std::vector<CodeDraftLine> lines = parse_draft(*reply, *picked);
  if (lines.empty()) return err(code_author_error(CodeAuthorError::Kind::NoSteps));

  const std::string header =
      "# DRAFT generated by `vornstead author-from-code` from " + comment_text(options.repo.display()) + ".\n" +
      "# Goal: " + comment_text(options.goal) + "\n" +
      "# Review every step below before `vornstead record` - a flagged\n"
      "# step (marked TODO) needs you or the live app to resolve it.";
  std::vector<DraftLine> drafted;
  // Only the draft part is copied for assemble. The citations do not enter the spec text; they go
  // back to the caller in the result, which is why `lines` must stay intact until the end.
  for (const CodeDraftLine& l : lines) drafted.push_back(l.draft);
  auto text = assemble(header, options.name, options.app, drafted);
  if (!text.ok()) return err(spec_error(std::move(text).error()));
  std::string draft = std::move(*text);
  if (options.url) {
    draft = insert_url(draft, *options.url);
    // The url line was added after assemble returned, so the final text is parsed once more. The
    // parsed value itself is not used; it only decides whether the draft may be written.
    auto reread = flow::FlowSpec::parse(draft);
    if (!reread.ok()) return err(spec_error(std::move(reread).error()));
  }

  // Nothing before this point writes to `out`, so every earlier return leaves an existing file
  // there unchanged.
  if (auto w = write_draft(options.out, draft); !w.ok()) return err(CodeAuthorError::io(options.out, std::move(w).error()));
  return CodeAuthorResult{options.out, std::move(lines)};
}

}  // namespace vs::model
