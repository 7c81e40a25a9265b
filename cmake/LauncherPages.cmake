# qv_launcher_pages(<out_dir>)
#
# Configures our own pages (launcher/index.html, launcher/unreachable.html) into <out_dir> with the
# caller's settings (QV_PRODUCT_DOMAIN, QV_SECOND_DOMAIN, the font hosts) and the shared look
# (launcher/look.css) and logo (launcher/logo.html) inlined, and sets QV_LAUNCHER_PAGES in the caller's scope to the two files.
function(qv_launcher_pages out_dir)
  set(dir ${PROJECT_SOURCE_DIR}/launcher)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${dir}/look.css ${dir}/logo.html)
  file(READ ${dir}/look.css QV_LAUNCHER_LOOK)
  file(READ ${dir}/logo.html QV_LAUNCHER_LOGO)
  string(STRIP "${QV_LAUNCHER_LOGO}" QV_LAUNCHER_LOGO)
  set(pages)
  foreach(page index.html unreachable.html)
    configure_file(${dir}/${page} ${out_dir}/${page} @ONLY)
    list(APPEND pages ${out_dir}/${page})
  endforeach()
  set(QV_LAUNCHER_PAGES ${pages} PARENT_SCOPE)
endfunction()
