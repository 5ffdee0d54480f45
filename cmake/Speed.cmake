# Build time. CI builds the project three times from a clean clone (the
# main, sanitizer and fuzzing builds of scripts/test.sh), on machines that
# may have two processors and an empty compiler cache, so what costs
# processor time without changing what is tested is cut here.
#
# Linking: lld where it is installed (scripts/setup.sh installs it). The
# test programs and the engine link static libraries with debug information,
# which ld.bfd takes several times longer over; VORNSTEAD_LINKER names
# another linker as -fuse-ld takes it, or none for the compiler's default.
find_program(VS_LLD ld.lld)
if(VS_LLD)
  set(vs_default_linker lld)
else()
  set(vs_default_linker "")
endif()
set(VORNSTEAD_LINKER "${vs_default_linker}" CACHE STRING "Linker for -fuse-ld (lld, gold, mold), empty for the compiler's default")
if(VORNSTEAD_LINKER)
  add_link_options(-fuse-ld=${VORNSTEAD_LINKER})
endif()

# Unity builds: the sources of each library and test program are compiled
# in batches of VORNSTEAD_UNITY_BATCH files, one compiler run each, so the
# headers they share are read and their templates instantiated once a batch
# rather than once a file. It is the default and CI builds this way
# (scripts/test.sh), which roughly halves its compile time; a working build
# turns it off, so that a change recompiles one file. Names with internal
# linkage must therefore be unique within a folder (a build with a batch of
# 0, the whole folder, checks it). A neighbour in a batch can bring in a
# header that a source uses without including it, so CI also compiles each
# source on its own (scripts/check_sources.py). The header checks always
# compile one header a file.
option(VORNSTEAD_UNITY "Compile each target's sources in unity batches" ON)
set(VORNSTEAD_UNITY_BATCH 16 CACHE STRING "Sources per unity batch (0: the whole target)")
if(VORNSTEAD_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${VORNSTEAD_UNITY_BATCH})
endif()
