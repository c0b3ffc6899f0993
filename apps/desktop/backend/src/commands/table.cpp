/*
 * Builds the one command table of the program by letting each area add its commands in turn. The
 * table is a const static local, filled on the first call and then returned by reference, so
 * callers share it and none can add to it later.
 */
#include "commands/command.hpp"
#include "commands/register.hpp"

namespace tagloom::commands {

const CommandTable& command_table() {
  // C++ runs this initializer once even if several threads make the first call together; the
  // others wait until the table is complete.
  static const CommandTable table = [] {
    CommandTable t;
    register_core_commands(t);
    register_desktop_commands(t);
    register_project_commands(t);
    register_label_commands(t);
    register_annotation_commands(t);
    register_runtime_commands(t);
    register_images_commands(t);
    register_dataset_export_commands(t);
    register_dataset_import_commands(t);
    register_health_commands(t);
    register_version_commands(t);
    register_training_commands(t);
    register_team_commands(t);
    register_video_commands(t);
    register_frame_commands(t);
    register_package_commands(t);
    register_evaltools_commands(t);
    register_share_server_commands(t);
    register_share_commands(t);
    register_deploy_commands(t);
    register_update_commands(t);
    register_vistary_commands(t);
    register_ai_commands(t);
    return t;
  }();
  return table;
}

}  // namespace tagloom::commands
