# render_units(PREFIX OUT_DIR): writes the service units for programs installed under PREFIX into OUT_DIR,
# with the shared sandbox (systemd/sandbox.conf) in place of @CLINIC_AGENT_SANDBOX@. Used at configure time
# and at install time alike.
set(UNITS_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR})

# Debian keeps the units of packaged programs under /lib/systemd/system; any other prefix keeps its own.
function(unit_directory prefix out)
  if(prefix STREQUAL "/usr")
    set(${out} /lib/systemd/system PARENT_SCOPE)
  else()
    set(${out} ${prefix}/lib/systemd/system PARENT_SCOPE)
  endif()
endfunction()

function(render_units prefix out_dir)
  set(CMAKE_INSTALL_FULL_BINDIR ${prefix}/bin)
  set(CMAKE_INSTALL_FULL_DATADIR ${prefix}/share)
  file(READ ${UNITS_SOURCE_DIR}/systemd/sandbox.conf CLINIC_AGENT_SANDBOX)
  string(STRIP "${CLINIC_AGENT_SANDBOX}" CLINIC_AGENT_SANDBOX)
  foreach(unit card_reader_service scanner_service mix_service)
    configure_file(${UNITS_SOURCE_DIR}/systemd/${unit}.service.in ${out_dir}/${unit}.service @ONLY)
  endforeach()
endfunction()
