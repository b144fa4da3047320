# Writes a manual page with the names the programs are installed under in
# place of "test" and "install": in the title line, the NAME line and
# wherever a font macro sets one of them in bold as a command (synopsis,
# description, notes, examples, cross-references).  Prose ("the
# two-argument test") is left as it is.  With the plain names the page is
# copied unchanged.
#
#   BRINDLE_TEST_NAME=btest BRINDLE_INSTALL_NAME=binstall \
#     awk -f program_names.awk test.1 > btest.1
#
# The names come from the environment because awk reads backslashes in
# command-line assignments as escapes.

function roff(text,    out, i, c) {
  # A hyphen in a command is a minus sign to roff, or a reader copying the
  # command gets a typographic hyphen; a leading dot or quote would make
  # the line a request.
  out = ""
  for (i = 1; i <= length(text); ++i) {
    c = substr(text, i, 1)
    out = out (c == "-" ? "\\-" : c)
  }
  if (out ~ /^[.']/) out = "\\&" out
  return out
}

# `line` with every whole word `word` (delimited by the start, a blank or
# a double quote on the left, and by a blank, a double quote or the end on
# the right) replaced by `replacement`.
function replace_word(line, word, replacement,    out, at, before, after) {
  out = ""
  while ((at = index(line, word)) > 0) {
    before = at == 1 ? "" : substr(line, at - 1, 1)
    after = substr(line, at + length(word), 1)
    if ((at == 1 || before == " " || before == "\"") &&
        (after == "" || after == " " || after == "\"")) {
      out = out substr(line, 1, at - 1) replacement
    } else {
      out = out substr(line, 1, at + length(word) - 1)
    }
    line = substr(line, at + length(word))
  }
  return out line
}

function rename_programs(line) {
  line = replace_word(line, "test", test_roff)
  return replace_word(line, "install", install_roff)
}

BEGIN {
  test_roff = roff(ENVIRON["BRINDLE_TEST_NAME"])
  install_roff = roff(ENVIRON["BRINDLE_INSTALL_NAME"])
  test_title = roff(toupper(ENVIRON["BRINDLE_TEST_NAME"]))
  install_title = roff(toupper(ENVIRON["BRINDLE_INSTALL_NAME"]))
  if (test_roff == "" || install_roff == "") {
    print "program_names.awk: BRINDLE_TEST_NAME and BRINDLE_INSTALL_NAME must be set" > "/dev/stderr"
    exit 1
  }
}

/^\.TH / {
  $0 = replace_word(replace_word($0, "TEST", test_title), "INSTALL", install_title)
}

name_line {
  # "test \- evaluate ...": the whatis entry man -k and apropos show.
  $0 = rename_programs($0)
  name_line = 0
}

/^\.SH NAME *$/ { name_line = 1 }

/^\.(B|BI|BR|IB|RB)( |$)/ { $0 = rename_programs($0) }

{ print }
