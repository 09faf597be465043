# What `cmake --install` and the Debian packages carry, in two components:
#   service  the service under libexec/tavik (ConfigD starts it and it refuses to
#            run by hand, so it stays out of PATH), its page in section 8, the
#            schemas a configuration is written against, the sample configuration;
#   runner   tavik_configd beside the service (it starts the service it finds
#            beside its own real path), a link to it in bin, its page.
# `cmake --install DIR --component service` is the product alone.

# debian/changelog names the version of project(); a changed changelog is checked again.
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/debian/changelog)
file(STRINGS ${PROJECT_SOURCE_DIR}/debian/changelog tavik_changelog_head LIMIT_COUNT 1)
if(NOT tavik_changelog_head MATCHES "^tavik-update \\(([^)]+)\\)")
    message(FATAL_ERROR "debian/changelog: its first line names no \"tavik-update (<version>)\"")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "debian/changelog is at version ${CMAKE_MATCH_1}, project() at ${PROJECT_VERSION}: "
        "add a changelog entry for ${PROJECT_VERSION} (dch -v ${PROJECT_VERSION}) or change project()")
endif()

set(tavik_libexec_dir ${CMAKE_INSTALL_LIBEXECDIR}/tavik)
set(tavik_install_stage ${PROJECT_BINARY_DIR}/install-links)
file(MAKE_DIRECTORY ${tavik_install_stage})

# The pages carry the version of project().
configure_file(man/tavik-update.8 ${PROJECT_BINARY_DIR}/man/tavik-update.8 @ONLY)
configure_file(man/tavik_configd.1 ${PROJECT_BINARY_DIR}/man/tavik_configd.1 @ONLY)

install(TARGETS tavik-update RUNTIME DESTINATION ${tavik_libexec_dir} COMPONENT service)
install(FILES ${PROJECT_BINARY_DIR}/man/tavik-update.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT service)
# The service's own refusal to run by hand points at tavik-update(1).
file(CREATE_LINK ../man8/tavik-update.8 ${tavik_install_stage}/tavik-update.1 SYMBOLIC)
install(FILES ${tavik_install_stage}/tavik-update.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT service)
file(GLOB tavik_schema_files ${PROJECT_SOURCE_DIR}/schemas/*.proto)
install(FILES ${tavik_schema_files} DESTINATION ${CMAKE_INSTALL_DATADIR}/${PROJECT_NAME}/schemas
    COMPONENT service)
install(FILES examples/update.conf DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT service)

# The runner, its link and its page only where the runner was built: a build of
# the service alone installs no page of a program it does not have.
file(RELATIVE_PATH tavik_runner_link /${CMAKE_INSTALL_BINDIR} /${tavik_libexec_dir}/tavik_configd)
file(CREATE_LINK ${tavik_runner_link} ${tavik_install_stage}/tavik_configd SYMBOLIC)
install(TARGETS tavik_configd RUNTIME DESTINATION ${tavik_libexec_dir} COMPONENT runner OPTIONAL)
install(CODE "
    if(EXISTS \"$<TARGET_FILE:tavik_configd>\")
        file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\" TYPE FILE
            FILES \"${tavik_install_stage}/tavik_configd\")
        file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_MANDIR}/man1\" TYPE FILE
            FILES \"${PROJECT_BINARY_DIR}/man/tavik_configd.1\")
    endif()" COMPONENT runner)
