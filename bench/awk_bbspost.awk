# The spool converter as a station operator would write it in awk, the peer
# bbspost is measured against: each message of a mail exchange file becomes
# an "SP" entry on standard output (redirect it onto the spool file). It
# scans the header up to "Subject:" for "To:" and "From:", copies the body
# up to the end line and closes the entry with "/EX". No flush to disk, no
# Ctrl-Z, no cut back, and only the cases the benchmark's input holds.
#
#   awk -f awk_bbspost.awk MAIL.OUT >>spool-file

BEGIN {
  RS = "\r\n"
  ORS = "\r\n"
  header = 1
  to = from = "(null)"
}

# The value of a header line starts two characters after its first colon.
function value(line) {
  return substr(line, index(line, ":") + 2)
}

header {
  name = tolower(substr($0, 1, 8))
  if (name == "subject:") {
    print "SP " to " < " from
    print value($0)
    header = 0
  } else if (substr(name, 1, 3) == "to:") {
    to = value($0)
  } else if (substr(name, 1, 5) == "from:") {
    from = value($0)
    if (match(from, /[@.]/)) from = substr(from, 1, RSTART - 1)
  }
  next
}

toupper($0) == "/EX" {
  print "/EX"
  header = 1
  to = from = "(null)"
  next
}

{ print }

END {
  if (!header) print "/EX"
}
