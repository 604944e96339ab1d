# Writes LISEZMOI.txt, the user's guide in French, from LISEZMOI.md: the same
# text as plain text, with no Markdown mark left, for a reader who opens it
# in Notepad or less.
#
#   cmake -DGUIDE=LISEZMOI.md -DSORTIE=LISEZMOI.txt -DVERSION=1.0.0 -P cmake/lisezmoi.cmake
file(READ "${GUIDE}" texte)
# Headings lose their marks; emphasis and code marks go.
string(REGEX REPLACE "(^|\n)#+ ([^\n]*)" "\\1\\2" texte "${texte}")
string(REPLACE "**" "" texte "${texte}")
string(REPLACE "`" "" texte "${texte}")
# A link keeps its text, with its address after it.
string(REGEX REPLACE "\\[([^]\n]*)\\]\\(([^)\n]*)\\)" "\\1 (\\2)" texte "${texte}")
string(REGEX REPLACE "\n+$" "\n" texte "${texte}")
# The file names of this release, where the guide can only say VERSION.
string(REGEX REPLACE "([-_])VERSION([-_.])" "\\1${VERSION}\\2" texte "${texte}")
foreach(marque "#" "`" "**")
  string(FIND "${texte}" "${marque}" trouve)
  if(NOT trouve EQUAL -1)
    message(FATAL_ERROR "${GUIDE}: a Markdown mark (${marque}) is left in the plain text")
  endif()
endforeach()
file(WRITE "${SORTIE}" "${texte}")
