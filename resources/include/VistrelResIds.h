/* Resource numbers of VistrelRes.DLL, the resource library of the video
 * extension (Vistrel) and of the video settings page (VistrelUI).
 * Plain #defines only: included by C++ code and .rc files.
 * Names carry VISTREL so that this header can sit beside the other two.
 */
#ifndef VISTRELRESIDS_H
#define VISTRELRESIDS_H

/* ---- Strings ----------------------------------------------------------------- */
#define IDS_VISTREL_UNNAMED_DEVICE      1  /* device list entry for a device without a readable name */
#define IDS_VISTREL_NO_DEVICE           2  /* first device list entry: "(none)", the extension's "no device" */
#define IDS_VISTREL_NAME                3  /* extension name, must stay "Vistrel"; also port message caption */
#define IDS_VISTREL_BAD_PORT            4  /* text of the invalid broadcast port message box */
#define IDS_VISTREL_DISPLAY_TITLE       5  /* encoder display information: title */
#define IDS_VISTREL_DISPLAY_AUTHOR      6  /* encoder display information: author */
#define IDS_VISTREL_DISPLAY_COPYRIGHT   7  /* encoder display information: copyright */
#define IDS_VISTREL_DISPLAY_DESCRIPTION 8  /* encoder display information: description */
#define IDS_VISTREL_TUNER_CABLE        11  /* tuner mode 0 */
#define IDS_VISTREL_TUNER_ANTENNA      12  /* tuner mode 1 */
#define IDS_VISTREL_HIDDEN_PROFILE_1   16  /* profile names containing this are hidden (version-9 encoder) */
#define IDS_VISTREL_HIDDEN_PROFILE_2   17  /* profile names containing this are hidden (version-9 encoder) */
#define IDS_VISTREL_HIDDEN_PROFILE_3   18  /* profile names containing this are hidden (version-9 encoder) */
#define IDS_VISTREL_PRODUCT_KEY_PATH   22  /* HKLM path of the product key (InstallPath, WebPath) */

/* ---- Dialogs ------------------------------------------------------------------ */
#define IDD_VISTREL_PAGE              102  /* video settings page of the options sheet (child) */

/* ---- Controls of IDD_VISTREL_PAGE --------------------------------------------- */
#define IDC_VISTREL_VIDEO_INPUT       202  /* video capture device combo box */
#define IDC_VISTREL_AUDIO_INPUT       203  /* audio capture device combo box */
#define IDC_VISTREL_PROFILE           204  /* encoder profile combo box */
#define IDC_VISTREL_PORT              208  /* broadcast port edit, 5 characters */
#define IDC_VISTREL_ENABLED           210  /* check box Enabled */
#define IDC_VISTREL_PROFILE_TEXT      212  /* description of the selected profile */
#define IDC_VISTREL_AUTOSTART         217  /* check box AutoStart */
#define IDC_VISTREL_URL               219  /* broadcast address edit */
#define IDC_VISTREL_TUNER_MODE        220  /* tuner mode combo box */

/* ---- Message table: failure codes of the video extension (HRESULTs) ------------ */
#define MSG_VISTREL_NO_ENCODER          0xC0000001L  /* no encoder object */
#define MSG_VISTREL_DURATION_TOO_LONG   0xC0000002L  /* recording longer than 12 hours */
#define MSG_VISTREL_NO_FILE_NAME        0xC0000003L  /* empty or missing record file name */
#define MSG_VISTREL_NOT_CONFIGURED      0xC0000004L  /* devices or profile not configured, or no driver */
#define MSG_VISTREL_CHANNEL_RANGE       0xC0000005L  /* channel outside the tuner's range */
#define MSG_VISTREL_NO_TUNER            0xC0000006L  /* no TV tuner */
#define MSG_VISTREL_NO_VIDEO_SOURCE     0xC0000007L  /* no video source */
#define MSG_VISTREL_ENCODER_MISSING     0xC0000008L  /* media encoder class cannot be created */
#define MSG_VISTREL_BAD_COMMAND         0xC0000009L  /* ControlEncoder command other than 1 or 2 */
#define MSG_VISTREL_THREADING_REPAIRED  0xC0000011L  /* encoder components had the wrong threading model (repaired) */

#endif /* VISTRELRESIDS_H */
