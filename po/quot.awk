# Turns an English catalogue whose translations equal their message ids
# (as msgen makes it) into the en@quot catalogue: every `name' pair in a
# translation becomes ‘name’, and the two quote marks used to quote file
# names become ‘ and ’ themselves.
function quote_pairs(text,    out, start) {
  out = ""
  while (match(text, /`[^`']*'/)) {
    out = out substr(text, 1, RSTART - 1) "‘" substr(text, RSTART + 1, RLENGTH - 2) "’"
    text = substr(text, RSTART + RLENGTH)
  }
  return out text
}
# The header of a catalogue made from the template is marked fuzzy, which
# would make msgfmt drop it (and with it the character set).
/^#, fuzzy$/ && !seen_header { seen_header = 1; next }
/^msgstr / { in_msgstr = 1 }
/^msgid / || /^#/ || /^$/ { in_msgstr = 0 }
in_msgstr && /^msgstr "`"$/ { print "msgstr \"‘\""; next }
in_msgstr && /^msgstr "'"$/ { print "msgstr \"’\""; next }
in_msgstr && /charset=CHARSET/ { sub(/charset=CHARSET/, "charset=UTF-8") }
in_msgstr && /^"Language: / { print "\"Language: en@quot\\n\""; next }
in_msgstr && /^"PO-Revision-Date: / { print "\"PO-Revision-Date: 2026-12-22 00:00+0000\\n\""; next }
in_msgstr && /^"Last-Translator: / { print "\"Last-Translator: generated from the template\\n\""; next }
in_msgstr && /^"Language-Team: / { print "\"Language-Team: English\\n\""; next }
in_msgstr { print quote_pairs($0); next }
{ print }
