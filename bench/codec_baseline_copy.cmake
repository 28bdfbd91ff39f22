# Copies schema files from SRC to DST for the libprotobuf baseline: every "package velmora."
# moves under "pbbase.", and the well-known types they import become copies in pbbase/wkt/
# under the package pbbase.google.protobuf, so that nothing clashes with our generated types
# of the same names or with libprotobuf's own copies of the well-known types.
foreach(f IN LISTS FILES)
  file(READ ${SRC}/${f} text)
  string(REPLACE "package velmora." "package pbbase.velmora." text "${text}")
  string(REPLACE "import \"google/protobuf/" "import \"pbbase/wkt/" text "${text}")
  file(WRITE ${DST}/${f} "${text}")
endforeach()
foreach(name IN LISTS WKT)
  file(READ ${WKT_SRC}/google/protobuf/${name}.proto text)
  string(REPLACE "package google.protobuf;" "package pbbase.google.protobuf;" text "${text}")
  file(WRITE ${DST}/pbbase/wkt/${name}.proto "${text}")
endforeach()
