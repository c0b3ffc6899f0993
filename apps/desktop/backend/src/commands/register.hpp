/*
 * Declares one registration function per command area, so the code that builds the table needs no
 * header from the areas themselves. The table class is only forward declared because references
 * need no full type; a file that calls its methods must also include the definition.
 */
#pragma once
// Each area adds its commands to the table.
namespace tagloom::commands {
class CommandTable;
// A new area needs a declaration here, a definition, and a call in command_table(); without that
// call its commands never reach the table.
void register_core_commands(CommandTable& t);
void register_desktop_commands(CommandTable& t);
void register_project_commands(CommandTable& t);
void register_label_commands(CommandTable& t);
void register_annotation_commands(CommandTable& t);
void register_runtime_commands(CommandTable& t);
void register_images_commands(CommandTable& t);
void register_dataset_export_commands(CommandTable& t);
void register_dataset_import_commands(CommandTable& t);
void register_health_commands(CommandTable& t);
void register_version_commands(CommandTable& t);
void register_training_commands(CommandTable& t);
void register_team_commands(CommandTable& t);
void register_video_commands(CommandTable& t);
void register_frame_commands(CommandTable& t);
void register_package_commands(CommandTable& t);
void register_evaltools_commands(CommandTable& t);
void register_share_server_commands(CommandTable& t);
void register_share_commands(CommandTable& t);
void register_deploy_commands(CommandTable& t);
void register_update_commands(CommandTable& t);
void register_vistary_commands(CommandTable& t);
void register_ai_commands(CommandTable& t);
}  // namespace tagloom::commands
