/* Resource numbers of EventraRes.DLL, the resource library of the event
 * manager (Eventra). Plain #defines only: included by C++ code and .rc files.
 * Names carry EVENTRA so that this header can sit beside the other two.
 */
#ifndef EVENTRARESIDS_H
#define EVENTRARESIDS_H

/* ---- Strings: extension ---------------------------------------------------- */
#define IDS_EVENTRA_NAME                 122  /* display name of the event-manager extension */

/* ---- Strings: condition kind names (must differ, Item() finds by name) ---- */
#define IDS_EVENTRA_COND_ALARM           126  /* kind 1 */
#define IDS_EVENTRA_COND_ALL_ON_OFF      127  /* kind 2 */
#define IDS_EVENTRA_COND_ANY             128  /* kind 3 */
#define IDS_EVENTRA_COND_BATTERY         129  /* kind 4 */
#define IDS_EVENTRA_COND_MACRO_BUTTON    130  /* kind 7 */
#define IDS_EVENTRA_COND_DCM             131  /* kind 5 */
#define IDS_EVENTRA_COND_ENERGY          132  /* kind 6 */
#define IDS_EVENTRA_COND_PHONE           133  /* kind 8 */
#define IDS_EVENTRA_COND_POWER           134  /* kind 9 */
#define IDS_EVENTRA_COND_SECURITY        135  /* kind 10 */
#define IDS_EVENTRA_COND_UNIT            136  /* kind 11 */
#define IDS_EVENTRA_COND_X10             137  /* kind 12 */
#define IDS_EVENTRA_COND_ZONE            138  /* kind 13 */
#define IDS_EVENTRA_COND_COMPOSE         181  /* kind 15 */

/* ---- Strings: rule descriptions, alarm types ------------------------------ */
#define IDS_EVENTRA_ALARM_BURGLARY       140  /* AlarmType 1 */
#define IDS_EVENTRA_ALARM_GAS            141  /* AlarmType 3 */
#define IDS_EVENTRA_ALARM_AUXILIARY      142  /* AlarmType 4 */
#define IDS_EVENTRA_ALARM_FREEZE         143  /* AlarmType 5 */
#define IDS_EVENTRA_ALARM_WATER          144  /* AlarmType 6 */
#define IDS_EVENTRA_ALARM_DURESS         145  /* AlarmType 7 */
#define IDS_EVENTRA_ALARM_TEMPERATURE    146  /* AlarmType 8 */
#define IDS_EVENTRA_ALARM                147  /* word after the alarm type */
#define IDS_EVENTRA_ALARM_FIRE           148  /* AlarmType 2 */
#define IDS_EVENTRA_UNKNOWN              149  /* any value without a text of its own */

/* ---- Strings: rule descriptions, states and joining words (MB: mode-based models "Solvane", "Solvane Pro") */
#define IDS_EVENTRA_ON                   150  /* state 1 of units, X10, all on/off */
#define IDS_EVENTRA_OFF                  151  /* state 0 of units, X10, all on/off; power off */
#define IDS_EVENTRA_ALL_UNITS_IN_AREA    152  /* all on/off: before the area name (no space added) */
#define IDS_EVENTRA_MACRO_PRESSED        153  /* macro button: after the button name */
#define IDS_EVENTRA_BY                   154  /* security: before the user code's name */
#define IDS_EVENTRA_CHANGED_TO           155  /* unit, X10, zone: before the new state */
#define IDS_EVENTRA_DISARMED             156  /* security mode 0 */
#define IDS_EVENTRA_X10                  157  /* X10: before the unit name */
#define IDS_EVENTRA_MODE_DAY             158  /* security mode 1 */
#define IDS_EVENTRA_MODE_NIGHT           159  /* security mode 2 */
#define IDS_EVENTRA_MODE_AWAY            160  /* mode 3, both model families */
#define IDS_EVENTRA_MODE_VACATION        161  /* mode 4, both model families */
#define IDS_EVENTRA_MODE_DAY_INSTANT     162  /* security mode 5 */
#define IDS_EVENTRA_MODE_NIGHT_DELAYED   163  /* security mode 6 */
#define IDS_EVENTRA_ARMED                164  /* before a security mode */
#define IDS_EVENTRA_PHONE_DEAD           165  /* phone line state 1 */
#define IDS_EVENTRA_PHONE_RINGING        166  /* phone line state 2 */
#define IDS_EVENTRA_PHONE_OFF_HOOK       167  /* phone line state 3 */
#define IDS_EVENTRA_PHONE_ON_HOOK        168  /* phone line state 4 */
#define IDS_EVENTRA_PHONE_LINE           169  /* phone line event subject */
#define IDS_EVENTRA_AC_POWER             170  /* power event subject */
#define IDS_EVENTRA_RESTORED             171  /* power state 2 */
#define IDS_EVENTRA_BATTERY              172  /* battery event subject */
#define IDS_EVENTRA_DCM                  173  /* DCM event subject */
#define IDS_EVENTRA_TROUBLE              174  /* DCM state 1 */
#define IDS_EVENTRA_OK                   175  /* DCM state 2, battery state 2 */
#define IDS_EVENTRA_ENERGY_COST          176  /* energy cost event subject */
#define IDS_EVENTRA_LOW                  177  /* energy level 1, battery state 1 */
#define IDS_EVENTRA_MID                  178  /* energy level 2 */
#define IDS_EVENTRA_HIGH                 179  /* energy level 3 */
#define IDS_EVENTRA_CRITICAL             180  /* energy level 4 */
#define IDS_EVENTRA_MB_DAY               210  /* mode-based models: mode 1 */
#define IDS_EVENTRA_MB_SLEEP             211  /* mode-based models: mode 2 */
#define IDS_EVENTRA_MB_PARTY             212  /* mode-based models: mode 5 */
#define IDS_EVENTRA_MB_SPECIAL           213  /* mode-based models: mode 6 */
#define IDS_EVENTRA_MB_MODE              214  /* mode-based models: before the mode */
#define IDS_EVENTRA_ZONE_NOT_READY       215  /* zone state 1 */
#define IDS_EVENTRA_ZONE_SECURE          216  /* zone state 0 */
#define IDS_EVENTRA_ALL_X10_UNITS        217  /* X10 with AllUnits: before the state */

/* ---- Strings: e-mail, registry -------------------------------------------- */
#define IDS_EVENTRA_MAIL_TITLE           182  /* subject start and HTML heading of rule e-mails */
#define IDS_EVENTRA_MAIL_HTML_FOOTER     186  /* HTML appended at the end of HTML e-mails */
#define IDS_EVENTRA_PRODUCT_KEY_PATH     206  /* HKLM path of the product key (InstallPath) */

/* ---- Message table: failure codes of the event manager (HRESULTs) --------- */
#define MSG_EVENTRA_SMTP_SEND_FAILED     0xC0000005L  /* SMTP exchange failed after the greeting */
#define MSG_EVENTRA_SMTP_NO_CONNECTION   0xC0000007L  /* no SMTP server greeted */

#endif /* EVENTRARESIDS_H */
