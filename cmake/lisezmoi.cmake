# Writes LISEZMOI.txt, the user's guide in French, from the README's
# "Mode d'emploi" section: the same text, without its Markdown heading marks.
#
#   cmake -DREADME=README.md -DSORTIE=LISEZMOI.txt -DVERSION=1.0.0 -P cmake/lisezmoi.cmake
file(READ "${README}" texte)
string(FIND "${texte}" "\n## Mode d'emploi\n" debut)
if(debut EQUAL -1)
  message(FATAL_ERROR "${README} has no \"## Mode d'emploi\" section")
endif()
math(EXPR debut "${debut} + 1")
string(SUBSTRING "${texte}" ${debut} -1 section)
string(FIND "${section}" "\n## " fin)
if(NOT fin EQUAL -1)
  string(SUBSTRING "${section}" 0 ${fin} section)
endif()
string(REGEX REPLACE "^## ([^\n]*)" "filtre_bleu : \\1" section "${section}")
string(REGEX REPLACE "\n### ([^\n]*)" "\n\\1" section "${section}")
string(REGEX REPLACE "\n+$" "\n" section "${section}")
# The file names of this release, where the README can only say VERSION.
string(REGEX REPLACE "([-_])VERSION([-_])" "\\1${VERSION}\\2" section "${section}")
file(WRITE "${SORTIE}" "${section}")
