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
