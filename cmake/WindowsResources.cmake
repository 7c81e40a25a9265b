# qv_windows_resources(<target>): makes <target> the Windows GUI program: GUI subsystem (no
# console window) and the resources of packaging/windows/quorvane-desktop.rc.in (application
# icon 32512 from icons/icon.ico, version information, Common Controls 6 manifest).
include_guard(GLOBAL)

function(qv_windows_resources target)
  set(QV_RC_ICON ${PROJECT_SOURCE_DIR}/icons/icon.ico)
  set(QV_RC_MANIFEST ${PROJECT_SOURCE_DIR}/packaging/windows/quorvane-desktop.manifest)
  if(NOT EXISTS ${QV_RC_ICON})
    message(FATAL_ERROR "the application icon ${QV_RC_ICON} is missing")
  endif()
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/quorvane-desktop.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS "${QV_RC_ICON};${QV_RC_MANIFEST}")
  set_target_properties(${target} PROPERTIES WIN32_EXECUTABLE TRUE)
endfunction()
