// Real locales and the build's message catalogues, for tests of what the
// programs print in another language.  Locales are compiled by localedef
// from the system's locale sources into a private directory; a program
// finds them there through LOCPATH.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fixtures.h"
#include "tests/harness.h"

namespace testkit {

// A setting of this build (or of the build in `build_dir`) as its CMake
// cache records it ("" when absent), e.g. build_setting("BRINDLE_LOCALEDIR").
inline std::string build_setting(std::string_view name,
                                 const std::string &build_dir = BRINDLE_BUILD_DIR) {
  std::ifstream cache(build_dir + "/CMakeCache.txt");
  std::string line;
  while (std::getline(cache, line)) {
    if (line.compare(0, name.size(), name) != 0 || line.size() <= name.size() ||
        line[name.size()] != ':')
      continue;
    std::size_t equals = line.find('=', name.size());
    if (equals != std::string::npos) return line.substr(equals + 1);
  }
  return "";
}

// The directory the programs search for catalogues.
inline std::string catalogue_directory() {
  return build_setting("BRINDLE_LOCALEDIR");
}

// This build's compiled catalogue of `language` in its own tree, where the
// build puts them whatever the catalogue directory is, or "" when absent.
inline std::string compiled_catalogue(std::string_view language) {
  std::string path = std::string(BRINDLE_BUILD_DIR) + "/locale/" + std::string(language) +
                     "/LC_MESSAGES/brindle.mo";
  return access(path.c_str(), R_OK) == 0 ? path : "";
}

// The compiled catalogue of `language` the programs will find, or "" when
// the build has not put one there (a build whose catalogue directory is
// outside its tree, before installation).
inline std::string built_catalogue(std::string_view language) {
  std::string path =
      catalogue_directory() + "/" + std::string(language) + "/LC_MESSAGES/brindle.mo";
  return access(path.c_str(), R_OK) == 0 ? path : "";
}

// Why the programs will not find a catalogue of `language`, or "" when
// they will.
inline std::string catalogue_unavailable(std::string_view language) {
  if (!built_catalogue(language).empty()) return "";
  std::string why = "the programs look for catalogues in " + catalogue_directory() +
                    ", which has no " + std::string(language) + " catalogue";
  if (catalogue_directory().rfind(std::string(BRINDLE_BUILD_DIR) + "/", 0) != 0)
    why += " (a catalogue directory outside the build tree is filled by installing the build)";
  return why;
}

// This build's compiled catalogues (every language's brindle.mo) copied
// into the reachable directory, for code in a child that binds the text
// domain itself and runs as the unprivileged user, who may not reach the
// build tree.  Call it before forking: the copy belongs to this process.
inline std::string reachable_catalogue_directory() {
  const std::string from = std::string(BRINDLE_BUILD_DIR) + "/locale";
  if (DIR *languages = opendir(from.c_str())) {
    while (const dirent *entry = readdir(languages)) {
      std::string relative = std::string(entry->d_name) + "/LC_MESSAGES/brindle.mo";
      if (entry->d_name[0] != '.' && access((from + "/" + relative).c_str(), R_OK) == 0)
        reachable_copy(from + "/" + relative, "locale/" + relative);
    }
    closedir(languages);
  }
  return reachable_directory() + "/locale";
}

// The first executable of that name on the usual command search path.
inline std::string find_command(std::string_view name) {
  for (const char *dir : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    std::string path = std::string(dir) + "/" + std::string(name);
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// Locales such as "de_DE.UTF-8" compiled for the life of the object.
// ok() is false (and why() says what is missing) when this system cannot
// compile them: no localedef, or no locale sources (the package "locales").
class compiled_locales {
 public:
  explicit compiled_locales(const std::vector<std::string> &names) {
    std::string localedef = find_command("localedef");
    if (localedef.empty()) {
      why_ = "localedef is not installed";
      return;
    }
    for (const std::string &name : names) {
      std::size_t dot = name.find('.');
      std::string source = name.substr(0, dot);
      std::string charmap = dot == std::string::npos ? "UTF-8" : name.substr(dot + 1);
      if (access(("/usr/share/i18n/locales/" + source).c_str(), R_OK) != 0) {
        why_ = "no locale source for " + source + " (install the package \"locales\")";
        return;
      }
      run_spec spec;
      spec.argv = {"localedef", "-i", source, "-f", charmap, dir_ / name};
      run_result r = run(localedef, spec);
      if (r.status != 0 || access((dir_ / name + "/LC_CTYPE").c_str(), R_OK) != 0) {
        why_ = "localedef failed for " + name + ": " + r.err;
        return;
      }
    }
  }

  bool ok() const { return why_.empty(); }
  const std::string &why() const { return why_; }
  // The value for LOCPATH.
  const std::string &path() const { return dir_.path(); }

  // An environment that selects `locale` for every category from here, with
  // LANGUAGE set when `language` is given.
  std::vector<std::string> environment(const std::string &locale,
                                       const std::string &language = "") const {
    std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin", "LOCPATH=" + path(),
                                    "LC_ALL=" + locale};
    if (!language.empty()) env.push_back("LANGUAGE=" + language);
    return env;
  }

 private:
  temp_dir dir_;
  std::string why_;
};

}  // namespace testkit
