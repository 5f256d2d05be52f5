// The command table: every name the page may call, the subsystem that owns its body and how it
// runs. Bodies of features that are not built yet answer a clear "not available yet" failure.
//
// Wiring a body: write it in app/commands/<family>/ (any *.cpp there joins the command library),
// declare `void <name>_command(CommandContext& ctx)` in "<family>/<family>_commands.hpp", include
// that header below and replace `&not_yet_available` on its row. Read keyed arguments with
// ctx.args.required<T>("camelKey") / optional<T>(...) (answer a failure with
// ctx.answer_args_error(error) before doing anything), and answer exactly once with
// ctx.answer(result or std::unexpected(AppError)). Task bodies run on the shared runtime's
// workers; heavy work goes to shared_runtime().spawn_blocking(...).
// app/commands/command_names.txt lists the same names in the same order (a test compares them;
// the interface generates its wrapper from that file).
#include "auth/auth_commands.hpp"
#include "backup/backup_commands.hpp"
#include "backup/location_commands.hpp"
#include "backup_suggestions/backup_suggestions_commands.hpp"
#include "clipboard/clipboard_commands.hpp"
#include "crypto_transparency/crypto_transparency_commands.hpp"
#include "exchange/exchange_commands.hpp"
#include "filevault/filevault_commands.hpp"
#include "hardware/hardware_commands.hpp"
#include "hidden_vault/container_upgrade.hpp"
#include "hidden_vault/hidden_vault_commands.hpp"
#include "hidden_vault/rescue_holders.hpp"
#include "login_stego/login_stego_commands.hpp"
#include "login_stego/recovery_commands.hpp"
#include "password/password_commands.hpp"
#include "preview/media_preview_commands.hpp"
#include "preview/preview_commands.hpp"
#include "recovery/recovery_commands.hpp"
#include "recovery_bundle/recovery_bundle_commands.hpp"
#include "screen_capture/screen_capture_commands.hpp"
#include "settings/settings_commands.hpp"
#include "stego/stego_commands.hpp"
#include "vault/vault_commands.hpp"
#include "totp/totp_commands.hpp"
#include "update/update_commands.hpp"
#include "walletlink/walletlink_commands.hpp"
#include "vk/app/command_bodies.hpp"
#include "vk/app/dispatch.hpp"
#include "vk/app/registry.hpp"

namespace vk::app {

namespace {

constexpr CommandSpec kTable[] = {
    {"finish_close", 5, RunMode::Direct, &finish_close_command},
    {"restart_app", 5, RunMode::Direct, &restart_app_command},
    {"analyze_carrier", 7, RunMode::Task, &analyze_carrier_command},
    {"get_capacity", 7, RunMode::Task, &get_capacity_command},
    {"create_login_stego", 7, RunMode::Task, &create_login_stego_command},
    {"prepare_login_stego_auth", 7, RunMode::Task, &prepare_login_stego_auth_command},
    {"finalize_login_stego_auth", 7, RunMode::Task, &finalize_login_stego_auth_command},
    {"validate_master_password_policy", 7, RunMode::Task, &validate_master_password_policy_command},
    {"verify_recovery_hash", 7, RunMode::Task, &verify_recovery_hash_command},
    {"enroll_login_recovery_phrase", 7, RunMode::Task, &enroll_login_recovery_phrase_command},
    {"rotate_login_recovery_phrase", 7, RunMode::Task, &rotate_login_recovery_phrase_command},
    {"verify_login_recovery_phrase", 7, RunMode::Task, &verify_login_recovery_phrase_command},
    {"adopt_login_carrier_here", 7, RunMode::Task, &adopt_login_carrier_here_command},
    {"confirm_login_recovery_setup", 7, RunMode::Task, &confirm_login_recovery_setup_command},
    {"unlock_login_with_recovery_phrase", 7, RunMode::Task, &unlock_login_with_recovery_phrase_command},
    {"get_app_state", 8, RunMode::Task, &get_app_state_command},
    {"resolve_route", 8, RunMode::Task, &resolve_route_command},
    {"get_runtime_access_state", 8, RunMode::Task, &get_runtime_access_state_command},
    {"get_pre_unlock_requirements", 8, RunMode::Task, &get_pre_unlock_requirements_command},
    {"get_trust_root_options", 8, RunMode::Task, &get_trust_root_options_command},
    {"set_primary_trust_root", 8, RunMode::Task, &set_primary_trust_root_command},
    {"setup_pin", 8, RunMode::Task, &setup_pin_command},
    {"validate_pin_format", 8, RunMode::Task, &validate_pin_format_command},
    {"validate_new_pin_policy", 8, RunMode::Task, &validate_new_pin_policy_command},
    {"lock_app", 8, RunMode::Task, &lock_app_command},
    {"check_session", 8, RunMode::Task, &check_session_command},
    {"get_session_info", 8, RunMode::Task, &get_session_info_command},
    {"initialize_hydra", 8, RunMode::Task, &initialize_hydra_command},
    {"get_crypto_status", 8, RunMode::Task, &get_crypto_status_command},
    {"get_lockout_status", 8, RunMode::Task, &get_lockout_status_command},
    {"reset_lockout", 8, RunMode::Task, &reset_lockout_command},
    {"check_hardware_security", 8, RunMode::Task, &check_hardware_security_command},
    {"get_hardware_security_status", 8, RunMode::Task,
     &get_hardware_security_status_command},
    {"get_security_audit", 8, RunMode::Task, &get_security_audit_command},
    {"clear_security_audit", 8, RunMode::Task, &clear_security_audit_command},
    {"store_pin_for_derivation", 8, RunMode::Task, &store_pin_for_derivation_command},
    {"derive_key_with_stored_pin", 8, RunMode::Task, &derive_key_with_stored_pin_command},
    {"clear_pending_pin", 8, RunMode::Task, &clear_pending_pin_command},
    {"change_pin", 8, RunMode::Task, &change_pin_command},
    {"list_hardware_keys", 8, RunMode::Task, &list_hardware_keys_command},
    {"is_hardware_key_connected", 8, RunMode::Task, &is_hardware_key_connected_command},
    {"get_hardware_key_state", 8, RunMode::Task, &get_hardware_key_state_command},
    {"remove_hardware_key", 8, RunMode::Task, &remove_hardware_key_command},
    {"confirm_hardware_login_factor", 8, RunMode::Task,
     &confirm_hardware_login_factor_command},
    {"arm_login_stego_hardware_seal", 8, RunMode::Task, &arm_login_stego_hardware_seal_command},
    {"get_vault_status", 9, RunMode::Task, &get_vault_status_command},
    {"get_entries", 9, RunMode::Task, &get_entries_command},
    {"get_password_reuse_summary", 9, RunMode::Task, &get_password_reuse_summary_command},
    {"get_entry", 9, RunMode::Task, &get_entry_command},
    {"get_entry_password", 9, RunMode::Task, &get_entry_password_command},
    {"get_entry_notes", 9, RunMode::Task, &get_entry_notes_command},
    {"get_entry_custom_fields", 9, RunMode::Task, &get_entry_custom_fields_command},
    {"get_entry_password_history", 9, RunMode::Task, &get_entry_password_history_command},
    {"search_entries", 9, RunMode::Task, &search_entries_command},
    {"get_credentials_by_url", 9, RunMode::Task, &get_credentials_by_url_command},
    {"create_entry", 9, RunMode::Task, &create_entry_command},
    {"update_entry", 9, RunMode::Task, &update_entry_command},
    {"delete_entry", 9, RunMode::Task, &delete_entry_command},
    {"generate_password", 9, RunMode::Task, &generate_password_command},
    {"check_strength", 9, RunMode::Task, &check_strength_command},
    {"generate_passphrase", 9, RunMode::Task, &generate_passphrase_command},
    {"create_container", 12, RunMode::Task, &create_container_command},
    {"default_camouflage_extension", 12, RunMode::Task, &default_camouflage_extension_command},
    {"open_hidden_vault", 12, RunMode::Task, &open_hidden_vault_command},
    {"open_hidden_vault_with_backup_file", 12, RunMode::Task, &open_hidden_vault_with_backup_file_command},
    {"close_hidden_vault", 12, RunMode::Task, &close_hidden_vault_command},
    {"list_vault_rescue_holders", 12, RunMode::Task, &list_vault_rescue_holders_command},
    {"free_vault_rescue_slot", 12, RunMode::Task, &free_vault_rescue_slot_command},
    {"add_to_hidden_vault", 12, RunMode::Task, &add_to_hidden_vault_command},
    {"list_hidden_vault_files", 12, RunMode::Task, &list_hidden_vault_files_command},
    {"save_vault_playlists", 12, RunMode::Task, &save_vault_playlists_command},
    {"load_vault_playlists", 12, RunMode::Task, &load_vault_playlists_command},
    {"get_hidden_vault_session_state", 12, RunMode::Task, &get_hidden_vault_session_state_command},
    {"extract_from_hidden_vault", 12, RunMode::Task, &extract_from_hidden_vault_command},
    {"create_hidden_vault_dir", 12, RunMode::Task, &create_hidden_vault_dir_command},
    {"rename_hidden_vault_path", 12, RunMode::Task, &rename_hidden_vault_path_command},
    {"delete_hidden_vault_path", 12, RunMode::Task, &delete_hidden_vault_path_command},
    {"set_hidden_vault_favorite", 12, RunMode::Task, &set_hidden_vault_favorite_command},
    {"write_to_hidden_vault", 12, RunMode::Task, &write_to_hidden_vault_command},
    {"get_container_upgrade_status", 12, RunMode::Task, &get_container_upgrade_status_command},
    {"retry_container_upgrade", 12, RunMode::Task, &retry_container_upgrade_command},
    {"upgrade_container_now", 12, RunMode::Task, &upgrade_container_now_command},
    {"copy_hidden_vault_path", 12, RunMode::Task, &copy_hidden_vault_path_command},
    {"delete_hidden_vault_path_recursive", 12, RunMode::Task, &delete_hidden_vault_path_recursive_command},
    {"search_hidden_vault", 12, RunMode::Task, &search_hidden_vault_command},
    {"plan_hidden_vault_folder_import", 12, RunMode::Task, &plan_hidden_vault_folder_import_command},
    {"get_totp_code", 13, RunMode::Task, &get_totp_code_command},
    {"get_totp_for_url", 13, RunMode::Task, &get_totp_for_url_command},
    {"add_totp_secret", 13, RunMode::Task, &add_totp_secret_command},
    {"parse_totp_import", 13, RunMode::Task, &parse_totp_import_command},
    {"list_totp_entries", 13, RunMode::Task, &list_totp_entries_command},
    {"set_totp_favorite", 13, RunMode::Task, &set_totp_favorite_command},
    {"set_totp_domain", 13, RunMode::Task, &set_totp_domain_command},
    {"delete_totp_entry", 13, RunMode::Task, &delete_totp_entry_command},
    {"open_preview", 14, RunMode::Task, &open_preview_command},
    {"read_preview_text", 14, RunMode::Task, &read_preview_text_command},
    {"render_pdf_preview_page", 14, RunMode::Task, &render_pdf_preview_page_command},
    {"close_preview", 14, RunMode::Task, &close_preview_command},
    {"list_preview_archive", 14, RunMode::Task, &list_preview_archive_command},
    {"open_decoded_audio_preview", 14, RunMode::Task, &open_decoded_audio_preview_command},
    {"open_remuxed_video_preview", 14, RunMode::Task, &open_remuxed_video_preview_command},
    {"read_backup_file_base64", 15, RunMode::Task, &read_backup_file_base64_command},
    {"backup_status", 15, RunMode::Task, &backup_status_command},
    {"prove_backup_targets", 15, RunMode::Task, &prove_backup_targets_command},
    {"complete_migration_140", 15, RunMode::Task, &complete_migration_140_command},
    {"create_login_backup", 15, RunMode::Task, &create_login_backup_command},
    {"save_login_backup_file", 15, RunMode::Task, &save_login_backup_file_command},
    {"refresh_file_backup", 15, RunMode::Task, &refresh_file_backup_command},
    {"create_initial_file_backup", 15, RunMode::Task, &create_initial_file_backup_command},
    {"add_backup_location", 15, RunMode::Task, &add_backup_location_command},
    {"remove_backup_location", 15, RunMode::Task, &remove_backup_location_command},
    {"list_backup_locations", 15, RunMode::Task, &list_backup_locations_command},
    {"suggest_backup_folders", 15, RunMode::Task, &suggest_backup_folders_command},
    {"verify_login_backup_file", 15, RunMode::Task, &verify_login_backup_file_command},
    {"restore_login_backup_from_file", 15, RunMode::Task, &restore_login_backup_from_file_command},
    {"generate_recovery_passphrase", 15, RunMode::Task, &generate_recovery_passphrase_command},
    {"get_recovery_status", 15, RunMode::Task, &get_recovery_status_command},
    {"reveal_enrolled_recovery_phrase", 15, RunMode::Task, &reveal_enrolled_recovery_phrase_command},
    {"automatic_backup_health", 15, RunMode::Task, &automatic_backup_health_command},
    {"refresh_automatic_backup", 15, RunMode::Task, &refresh_automatic_backup_command},
    {"exchange_export_create", 16, RunMode::Task, &exchange_export_create_command},
    {"exchange_import_preview", 16, RunMode::Task, &exchange_import_preview_command},
    {"exchange_import_apply", 16, RunMode::Task, &exchange_import_apply_command},
    {"exchange_export_save_file", 16, RunMode::Task, &exchange_export_save_file_command},
    {"exchange_import_read_file", 16, RunMode::Task, &exchange_import_read_file_command},
    {"check_for_updates", 17, RunMode::Task, &check_for_updates_command},
    {"download_update", 17, RunMode::Task, &download_update_command},
    {"apply_staged_update", 17, RunMode::Task, &apply_staged_update_command},
    {"take_update_notice", 17, RunMode::Task, &take_update_notice_command},
    {"walletlink_get_status", 19, RunMode::Task, &walletlink_get_status_command},
    {"walletlink_scan_start", 19, RunMode::Task, &walletlink_scan_start_command},
    {"walletlink_scan_part", 19, RunMode::Task, &walletlink_scan_part_command},
    {"walletlink_scan_cancel", 19, RunMode::Task, &walletlink_scan_cancel_command},
    {"walletlink_confirm_import", 19, RunMode::Task, &walletlink_confirm_import_command},
    {"walletlink_list_accounts", 19, RunMode::Task, &walletlink_list_accounts_command},
    {"walletlink_get_addresses", 19, RunMode::Task, &walletlink_get_addresses_command},
    {"walletlink_rename_account", 19, RunMode::Task, &walletlink_rename_account_command},
    {"walletlink_remove_account", 19, RunMode::Task, &walletlink_remove_account_command},
    // Waits for the network helper: a task, so the event loop never blocks on the network.
    {"get_wallet_balances", 19, RunMode::Task, &get_wallet_balances_command},
    {"get_wallet_balance_consent", 19, RunMode::Direct, &get_wallet_balance_consent_command},
    // Re-seals the login picture: a task, so the event loop never blocks on that write.
    {"set_wallet_balance_consent", 19, RunMode::Task, &set_wallet_balance_consent_command},
    {"get_crypto_transparency_status", 20, RunMode::Task, &get_crypto_transparency_status_command},
    {"get_settings", 20, RunMode::Task, &get_settings_command},
    {"get_locale_pref", 20, RunMode::Task, &get_locale_pref_command},
    {"set_locale_pref", 20, RunMode::Task, &set_locale_pref_command},
    {"get_media_intro_ack", 20, RunMode::Task, &get_media_intro_ack_command},
    {"set_media_intro_ack", 20, RunMode::Task, &set_media_intro_ack_command},
    {"set_auto_lock_timeout", 20, RunMode::Task, &set_auto_lock_timeout_command},
    {"get_auto_lock_timeout", 20, RunMode::Task, &get_auto_lock_timeout_command},
    {"report_user_activity", 20, RunMode::Task, &report_user_activity_command},
    {"set_setup_screen_open", 20, RunMode::Task, &set_setup_screen_open_command},
    {"set_creation_in_progress", 20, RunMode::Task, &set_creation_in_progress_command},
    {"set_clipboard_clear", 20, RunMode::Task, &set_clipboard_clear_command},
    {"get_clipboard_clear", 20, RunMode::Task, &get_clipboard_clear_command},
    {"copy_sensitive_text", 20, RunMode::Task, &copy_sensitive_text_command},
    {"set_strict_host_matching", 20, RunMode::Task, &set_strict_host_matching_command},
    {"get_backup_settings", 20, RunMode::Task, &get_backup_settings_command},
    {"set_backup_settings", 20, RunMode::Task, &set_backup_settings_command},
    {"is_mobile_paired", 20, RunMode::Task, &is_mobile_paired_command},
    {"reveal_active_vault_in_file_manager", 20, RunMode::Task, &reveal_active_vault_in_file_manager_command},
    {"open_external_url", 20, RunMode::Task, &open_external_url_command},
    {"open_first_party_url", 20, RunMode::Task, &open_first_party_url_command},
    {"open_updates_page", 20, RunMode::Task, &open_updates_page_command},
    {"get_duress_status", 20, RunMode::Task, &get_duress_status_command},
    {"set_duress_password", 20, RunMode::Task, &set_duress_password_command},
    {"set_kill_code", 20, RunMode::Task, &set_kill_code_command},
    {"get_firewall_status", 20, RunMode::Task, &get_firewall_status_command},
    {"setup_firewall_rules", 20, RunMode::Task, &setup_firewall_rules_command},
    {"get_filevault_status", 20, RunMode::Task, &get_filevault_status_command},
    {"open_filevault_settings", 20, RunMode::Task, &open_filevault_settings_command},
    {"get_screen_capture_protection_status", 20, RunMode::Task, &get_screen_capture_protection_status_command},
};

}  // namespace

void install_commands() {
  // A function-local static: one write, however many fixtures and threads ask.
  static const bool installed = (install_command_table(kTable), true);
  (void)installed;
}

}  // namespace vk::app
