/* Resource numbers of QXACommSrvRes.DLL, the resource library of the
 * service (QXACommSrv) and of the Control Panel applet (QXACommSrvUI).
 * Plain #defines only: this header is included by C++ code and by .rc files.
 * The numbers are fixed: code built against one library version must find
 * the same resources in any later one.
 */
#ifndef QXACOMMSRVRESIDS_H
#define QXACOMMSRVRESIDS_H

/* ---- Strings: service ---------------------------------------------------- */
#define IDS_SERVICE_NAME               100  /* service name, must stay "QXACommSrv" */
#define IDS_SERVICE_DISPLAY_NAME       101  /* service display name */
#define IDS_SERVICE_DESCRIPTION        102  /* service description */
#define IDS_MODEL_UNKNOWN              103  /* unknown/disabled model; placeholder element name; "no time" text */

/* ---- Strings: controller model names (one per model code) --------------- */
#define IDS_MODEL_CODE_15              104  /* model code 15, class 4 */
#define IDS_MODEL_CODE_02              105  /* model code 2, class 0 */
#define IDS_MODEL_CODE_03              106  /* model code 3, class 0 */
#define IDS_MODEL_CODE_04              107  /* model code 4, class 1 */
#define IDS_MODEL_CODE_05              108  /* model code 5, class 2 */
#define IDS_MODEL_CODE_09              109  /* model code 9, class 3 */
#define IDS_MODEL_CODE_06              110  /* model code 6, class 1 */
#define IDS_MODEL_CODE_07              111  /* model code 7, class 0 */
#define IDS_MODEL_CODE_08              112  /* model code 8, class 2 */
#define IDS_MODEL_CODE_10              113  /* model code 10, class 3 */
#define IDS_MODEL_CODE_11              114  /* model code 11, class 3 */
#define IDS_MODEL_CODE_12              115  /* model code 12, class 3 */
#define IDS_MODEL_CODE_17              116  /* model code 17, class 4 */
#define IDS_MODEL_CODE_16              117  /* model code 16, class 5 */
#define IDS_MODEL_CODE_18              118  /* model code 18, class 5 */
#define IDS_MODEL_CODE_19              119  /* model code 19, class 5 */
#define IDS_MODEL_CODE_21              120  /* model code 21, class 4 */
#define IDS_MODEL_CODE_20              121  /* model code 20, class 3 */
#define IDS_MODEL_CODE_22              122  /* model code 22, class 3 */
#define IDS_MODEL_CODE_23              123  /* model code 23, class 4 */
#define IDS_MODEL_CODE_24              124  /* model code 24, class 5 */
#define IDS_MODEL_CODE_25              125  /* model code 25, class 3 */
#define IDS_MODEL_CODE_26              126  /* model code 26, class 4 */
#define IDS_MODEL_CODE_27              127  /* model code 27, class 5 */
#define IDS_MODEL_CODE_29              133  /* model code 29, class 5 */
#define IDS_MODEL_CODE_28              134  /* model code 28, class 4 */
#define IDS_MODEL_CODE_30              135  /* model code 30, class 7 */
#define IDS_MODEL_CODE_31              136  /* model code 31, class 7 */
#define IDS_MODEL_CODE_32              137  /* model code 32, class 7 */
#define IDS_MODEL_CODE_33              138  /* model code 33, class 7 */
#define IDS_MODEL_CODE_34              139  /* model code 34, class 7 */
#define IDS_MODEL_CODE_35              140  /* model code 35, class 7 */
#define IDS_MODEL_CODE_36              141  /* model code 36, class 9: "Solvane" (mode-based model) */
#define IDS_MODEL_CODE_37              142  /* model code 37, class 10: "Solvane Pro" (mode-based model) */

/* ---- Strings: object model ----------------------------------------------- */
#define IDS_CONTROLLER_DATE_NOT_SET    130  /* Date text while the controller clock is not set */
#define IDS_SERIAL_HANDLER_NAME        131  /* display name of the serial communications handler */
#define IDS_NETWORK_HANDLER_NAME       132  /* display name of the network communications handler */

/* ---- Strings: system-event names (string = IDS_SYSEVENT_KIND_BASE + kind) */
#define IDS_SYSEVENT_KIND_BASE         150  /* base number, not a string itself */
#define IDS_SYSEVENT_PHONE_DEAD        151  /* kind 1: phone line state 1 */
#define IDS_SYSEVENT_PHONE_RINGING     152  /* kind 2: phone line state 2 */
#define IDS_SYSEVENT_PHONE_OFF_HOOK    153  /* kind 3: phone line state 3 */
#define IDS_SYSEVENT_PHONE_ON_HOOK     154  /* kind 4: phone line state 4 */
#define IDS_SYSEVENT_POWER_OFF         155  /* kind 5: power state 1 */
#define IDS_SYSEVENT_POWER_RESTORED    156  /* kind 6: power state 2 */
#define IDS_SYSEVENT_BATTERY_LOW       157  /* kind 7: battery state 1 */
#define IDS_SYSEVENT_BATTERY_OK        158  /* kind 8: battery state 2 */
#define IDS_SYSEVENT_DCM_TROUBLE       159  /* kind 9: DCM state 1 */
#define IDS_SYSEVENT_DCM_OK            160  /* kind 10: DCM state 2 */
#define IDS_SYSEVENT_ENERGY_LOW        161  /* kind 11: energy cost level 1 */
#define IDS_SYSEVENT_ENERGY_MID        162  /* kind 12: energy cost level 2 */
#define IDS_SYSEVENT_ENERGY_HIGH       163  /* kind 13: energy cost level 3 */
#define IDS_SYSEVENT_ENERGY_CRITICAL   164  /* kind 14: energy cost level 4 */
#define IDS_SYSEVENT_MACRO_BUTTON      165  /* kind 15: macro button */
#define IDS_SYSEVENT_ALARM             166  /* kind 16: alarm activation */
#define IDS_SYSEVENT_ZONE              167  /* kind 17: zone status change */
#define IDS_SYSEVENT_UNIT              168  /* kind 18: unit status change */
#define IDS_SYSEVENT_X10               169  /* kind 19: X10 code received */
#define IDS_SYSEVENT_SECURITY          170  /* kind 20: security arming */
#define IDS_SYSEVENT_ALL_ON_OFF        171  /* kind 21: all on / all off */
#define IDS_SYSEVENT_COMPOSE           172  /* kind 22: compose code received */
#define IDS_SYSEVENT_SWITCH_PRESS      173  /* kind 23: ALC/UPB switch press */
#define IDS_SYSEVENT_UPB_LINK          174  /* kind 24: UPB link */
#define IDS_SYSEVENT_PLAIN             175  /* kind 25: plain system event */
#define IDS_SYSEVENT_ACCESS_CONTROL    176  /* kind 26: access control */
#define IDS_SYSEVENT_CAMERA_TRIGGER    177  /* kind 27: camera trigger */

/* ---- Strings: serial port, applet ----------------------------------------- */
#define IDS_SERIAL_PORT_PREFIX         185  /* device-name prefix of a serial port ("COM"), port number follows */
#define IDS_OPTIONS_SHEET_CAPTION      186  /* caption of the options sheet */

/* ---- Strings: built-in codes 250 to 255 ----------------------------------- */
#define IDS_CODE_250                   194  /* built-in code 250 */
#define IDS_CODE_251                   195  /* built-in code 251 */
#define IDS_CODE_252                   196  /* built-in code 252 */
#define IDS_CODE_253                   197  /* built-in code 253 */
#define IDS_CODE_254                   198  /* built-in code 254 */
#define IDS_CODE_255                   199  /* built-in code 255 */

/* ---- Strings: system zones (type 0x21, 0x11, 0x30, 0x12 per area 1..8) ---- */
#define IDS_ZONE_FIRE_EMERGENCY_1      200  /* type 0x21, area 1 */
#define IDS_ZONE_FIRE_EMERGENCY_2      201  /* type 0x21, area 2 */
#define IDS_ZONE_FIRE_EMERGENCY_3      202  /* type 0x21, area 3 */
#define IDS_ZONE_FIRE_EMERGENCY_4      203  /* type 0x21, area 4 */
#define IDS_ZONE_FIRE_EMERGENCY_5      204  /* type 0x21, area 5 */
#define IDS_ZONE_FIRE_EMERGENCY_6      205  /* type 0x21, area 6 */
#define IDS_ZONE_FIRE_EMERGENCY_7      206  /* type 0x21, area 7 */
#define IDS_ZONE_FIRE_EMERGENCY_8      207  /* type 0x21, area 8 */
#define IDS_ZONE_POLICE_EMERGENCY_1    208  /* type 0x11, area 1 */
#define IDS_ZONE_POLICE_EMERGENCY_2    209  /* type 0x11, area 2 */
#define IDS_ZONE_POLICE_EMERGENCY_3    210  /* type 0x11, area 3 */
#define IDS_ZONE_POLICE_EMERGENCY_4    211  /* type 0x11, area 4 */
#define IDS_ZONE_POLICE_EMERGENCY_5    212  /* type 0x11, area 5 */
#define IDS_ZONE_POLICE_EMERGENCY_6    213  /* type 0x11, area 6 */
#define IDS_ZONE_POLICE_EMERGENCY_7    214  /* type 0x11, area 7 */
#define IDS_ZONE_POLICE_EMERGENCY_8    215  /* type 0x11, area 8 */
#define IDS_ZONE_AUX_EMERGENCY_1       216  /* type 0x30, area 1 */
#define IDS_ZONE_AUX_EMERGENCY_2       217  /* type 0x30, area 2 */
#define IDS_ZONE_AUX_EMERGENCY_3       218  /* type 0x30, area 3 */
#define IDS_ZONE_AUX_EMERGENCY_4       219  /* type 0x30, area 4 */
#define IDS_ZONE_AUX_EMERGENCY_5       220  /* type 0x30, area 5 */
#define IDS_ZONE_AUX_EMERGENCY_6       221  /* type 0x30, area 6 */
#define IDS_ZONE_AUX_EMERGENCY_7       222  /* type 0x30, area 7 */
#define IDS_ZONE_AUX_EMERGENCY_8       223  /* type 0x30, area 8 */
#define IDS_ZONE_DURESS_1              224  /* type 0x12, area 1 */
#define IDS_ZONE_DURESS_2              225  /* type 0x12, area 2 */
#define IDS_ZONE_DURESS_3              226  /* type 0x12, area 3 */
#define IDS_ZONE_DURESS_4              227  /* type 0x12, area 4 */
#define IDS_ZONE_DURESS_5              228  /* type 0x12, area 5 */
#define IDS_ZONE_DURESS_6              229  /* type 0x12, area 6 */
#define IDS_ZONE_DURESS_7              230  /* type 0x12, area 7 */
#define IDS_ZONE_DURESS_8              231  /* type 0x12, area 8 */

/* ---- Strings: system zones (type 0x40 and 0x36, area 1) ------------------- */
#define IDS_ZONE_PANEL_TAMPER          232  /* type 0x40, first */
#define IDS_ZONE_AC_POWER              233  /* type 0x40, second */
#define IDS_ZONE_BACKUP_BATTERY        234  /* type 0x40, third */
#define IDS_ZONE_PHONE_LINE            235  /* type 0x40, fourth */
#define IDS_ZONE_FREEZE                236  /* type 0x36, first system zone of every table */
#define IDS_ZONE_SIREN                 237  /* type 0x40, fifth */
#define IDS_ZONE_COMMUNICATOR          238  /* type 0x40, sixth */

/* ---- Strings: applet, names, registration --------------------------------- */
#define IDS_NEVER_DOWNLOADED           239  /* Advanced page: last download when there was none */
#define IDS_ZONE_OUTPUT_UNIT           240  /* unit added for each zone of type 80 */
#define IDS_HELP_PARAMETERS            241  /* parameters of iexplore.exe for the options sheet's help */
#define IDS_PRODUCT_KEY_PATH           242  /* HKLM path of the product key (InstallPath, WebPath) */
#define IDS_APPLET_NAME                243  /* Control Panel name, at most 31 characters */
#define IDS_APPLET_DESCRIPTION         244  /* Control Panel description, at most 63 characters */
#define IDS_WEB_SETUP_MESSAGE          245  /* text of the web-server set-up message window */
#define IDS_SERIAL_PAGE_TITLE          250  /* title of the serial handler settings page */
#define IDS_NETWORK_PAGE_TITLE         251  /* title of the network handler settings page */
#define IDS_BAD_ADDRESS                252  /* network page: the address is no dotted IPv4 address */
#define IDS_BAD_PORT                   253  /* network page: the port is not 1 to 65535 */
#define IDS_BAD_KEY                    254  /* network page: a key half is not eight hex pairs */
#define IDS_SERVICE_UNREACHABLE        255  /* the service stopped or cannot be reached while the applet waits */
#define IDS_APPLY_STOP_FAILED          256  /* System page apply: the service could not be stopped */
#define IDS_APPLY_CODE_FAILED          257  /* System page apply: the access code could not be set */
#define IDS_APPLY_PAGE_FAILED          258  /* System page apply: the handler page could not write its settings */
#define IDS_APPLY_HANDLER_FAILED       259  /* System page apply: the handler could not be set */
#define IDS_APPLY_SAVE_FAILED          260  /* System page apply: the settings could not be saved */
#define IDS_APPLY_START_FAILED         261  /* System page apply: the service could not be started */

/* ---- Strings: the network link's failed opening (%1 the address, %2 the port) */
#define IDS_NETWORK_NO_ADDRESS         262  /* the address was not resolved (or no socket) */
#define IDS_NETWORK_UNANSWERED         263  /* nothing answered the new-session request */
#define IDS_NETWORK_KEY_REFUSED        264  /* the controller answered, then refused the secure session */

/* ---- Icons ---------------------------------------------------------------- */
#define IDI_VELMORA                    202  /* applet and options sheet icon */

/* ---- RCDATA ---------------------------------------------------------------- */
#define IDR_ENABLED_MODELS             215  /* enabled model codes: 16-bit LE, ended by 0xFFFF */

/* ---- Dialogs ---------------------------------------------------------------- */
#define IDD_SYSTEM_PAGE                206  /* options sheet: System page (child) */
#define IDD_ADVANCED_PAGE              210  /* options sheet: Advanced page (child) */
#define IDD_GENERAL_PAGE               211  /* options sheet: General page (child) */
#define IDD_SERIAL_SETTINGS            213  /* serial handler settings page (hosted in System page) */
#define IDD_STATUS                     214  /* modeless status dialog (popup) */
#define IDD_NETWORK_SETTINGS           220  /* network handler settings page (hosted in System page) */
#define IDD_WEB_SETUP                  246  /* modeless message window during web-server set-up (popup) */

/* ---- Controls: General page (IDD_GENERAL_PAGE) ---------------------------- */
#define IDC_GENERAL_VERSION            218  /* product version text */

/* ---- Controls: System page (IDD_SYSTEM_PAGE) ------------------------------ */
#define IDC_SYSTEM_ACCESS_CODE         206  /* access code edit, 4 characters */
#define IDC_SYSTEM_MODEL               211  /* controller model text */
#define IDC_SYSTEM_VERSION             212  /* controller firmware version text */
#define IDC_SYSTEM_STATUS              213  /* service status text */
#define IDC_SYSTEM_HANDLER_LIST        219  /* communications handler combo box */
#define IDC_SYSTEM_HANDLER_FRAME       221  /* area that receives the hosted handler page */

/* ---- Controls: Advanced page (IDD_ADVANCED_PAGE) -------------------------- */
#define IDC_ADVANCED_DOWNLOAD_NAMES    208  /* check box DownloadNames */
#define IDC_ADVANCED_DOWNLOAD_SETUP    209  /* check box DownloadSetup */
#define IDC_ADVANCED_NAMES_NOW         210  /* button: download names now */
#define IDC_ADVANCED_SETUP_NOW         211  /* button: download setup now */
#define IDC_ADVANCED_SETUP_LAST        213  /* last setup download text */
#define IDC_ADVANCED_NAMES_LAST        214  /* last names download text */
#define IDC_ADVANCED_SET_TIME          216  /* check box SetControllerTime */

/* ---- Controls: serial settings (IDD_SERIAL_SETTINGS) ---------------------- */
#define IDC_SERIAL_BAUD                204  /* baud-rate combo box */
#define IDC_SERIAL_PORT                205  /* port combo box */

/* ---- Controls: network settings (IDD_NETWORK_SETTINGS) -------------------- */
#define IDC_NETWORK_ADDRESS            222  /* IP address control */
#define IDC_NETWORK_PORT               223  /* UDP port edit, 5 characters */
#define IDC_NETWORK_KEY_1              225  /* key bytes 0-7, 23 characters */
#define IDC_NETWORK_KEY_2              226  /* key bytes 8-15, 23 characters */
#define IDC_NETWORK_SHOW_KEY           229  /* check box: show the key instead of masking it */

/* ---- Controls: status dialog (IDD_STATUS) --------------------------------- */
#define IDC_STATUS_TEXT                227  /* status name */
#define IDC_STATUS_PROGRESS            228  /* progress bar */

/* ---- Controls: web set-up window (IDD_WEB_SETUP) -------------------------- */
#define IDC_WEB_SETUP_TEXT             247  /* shows IDS_WEB_SETUP_MESSAGE */

/* ---- Message table: own failure codes (HRESULTs) -------------------------- */
#define MSG_MODEL_NOT_SUPPORTED        0xC0000003L  /* controller model unknown or disabled */
#define MSG_LOGIN_FAILED               0xC0000004L  /* access code not 4 characters or login refused */
#define MSG_BAD_USER_OR_CODE           0xC0000005L  /* unknown user, wrong code or unknown cookie */
#define MSG_SESSION_EXPIRED            0xC0000006L  /* the cookie's session has expired */
#define MSG_SESSION_ALREADY_OPEN       0xC0000007L  /* a session for that user and code is open */
#define MSG_DATA_FILE_NOT_KEPT         0xC0000008L  /* damaged data file not copied aside, left as it is */
#define MSG_NOT_A_DATA_FILE            0xC0000009L  /* QXAINFO.DAT holds no compound file, left as it is */
#define MSG_NETWORK_KEY_FAILED         0xC00000FFL  /* session key or secure-session request not made */
#define MSG_SERIAL_PORT_NOT_FOUND      0xC0030001L  /* serial port does not exist */
#define MSG_START_TIMED_OUT            0xC0030002L  /* start of the root object timed out (RPC) */
#define MSG_NO_REPLY                   0xC0030008L  /* no reply byte within 3000 ms */
#define MSG_SERIAL_PORT_IN_USE         0xC0030009L  /* serial port in use */
#define MSG_SHORT_READ                 0xC003000AL  /* serial read returned fewer bytes */
#define MSG_NETWORK_SESSION_FAILED     0xC003000CL  /* network session not opened */

/* ---- Message table: event-log entries of the service (no inserts) --------- */
#define MSG_SERVICE_STARTED            0x00020064L  /* root object started */
#define MSG_SERVICE_STOPPED            0x00020065L  /* service stopped */
#define MSG_SERVICE_FAILED             0xC0020066L  /* root object not created, start or install failed; HRESULT as data */
#define MSG_RESOURCES_NOT_LOADED       0xC0020067L  /* resource library not loaded; HRESULT as data */

#endif /* QXACOMMSRVRESIDS_H */
