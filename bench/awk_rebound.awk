# The echo responder as a station operator would write it in awk, the peer
# rebound is measured against: each message of ECHO.OUT is answered on
# standard output (redirect it onto ECHO.IN) with a reply to its first
# "From:" sender, quoting it without its routing header lines. The call
# sign is $MYCALL. No flush to disk, no Ctrl-Z, no cut back, and only the
# cases the benchmark's input holds.
#
#   awk -f awk_rebound.awk ECHO.OUT >>ECHO.IN

BEGIN {
  RS = "\r\n"
  ORS = "\r\n"
  call = ENVIRON["MYCALL"]
  reset()
}

function reset() {
  lines = 0
  from = subject = ""
}

function reply(  i) {
  print "To: " (from == "" ? "(null)" : from)
  print "From: ECHO @ " call
  print "Subject: " (subject == "" ? "(null)" : subject)
  print "Auto-Submitted: auto-replied"
  print ""
  print "Response from the Echo server at " call
  print ""
  for (i = 1; i <= lines; i++) print quoted[i]
  print ""
  print "[Server: ECHO @ " call "]"
  print "/EX"
  reset()
}

# Empty lines before a message belong to none.
lines == 0 && from == "" && subject == "" && $0 == "" { next }

toupper($0) == "/EX" { reply(); next }

# Only a line that starts like a header line needs a closer look.
!/^[A-Za-z-]+:/ { quoted[++lines] = $0; next }

{
  line = tolower($0)
  if (from == "" && substr(line, 1, 5) == "from:") {
    from = substr($0, 6)
    if (i = index(from, "@")) from = substr(from, 1, i - 1)
  }
  if (subject == "" && substr(line, 1, 8) == "subject:")
    subject = substr($0, 10)
  if (line !~ /^(to|from|date|message-id|x-msgtype|x-ccopy|subject|cc):/)
    quoted[++lines] = $0
}

END {
  if (lines > 0 || from != "" || subject != "") reply()
}
