# qv_launcher_pages(<out_dir>)
#
# Configures our own pages (launcher/index.html, launcher/unreachable.html) into <out_dir> with the
# caller's settings (QV_PRODUCT_DOMAIN, QV_SECOND_DOMAIN, the font hosts) and the shared look
# (launcher/look.css) inlined, and sets QV_LAUNCHER_PAGES in the caller's scope to the two files.
function(qv_launcher_pages out_dir)
  set(dir ${PROJECT_SOURCE_DIR}/launcher)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${dir}/look.css)
  file(READ ${dir}/look.css QV_LAUNCHER_LOOK)
  set(pages)
  foreach(page index.html unreachable.html)
    configure_file(${dir}/${page} ${out_dir}/${page} @ONLY)
    list(APPEND pages ${out_dir}/${page})
  endforeach()
  set(QV_LAUNCHER_PAGES ${pages} PARENT_SCOPE)
endfunction()
