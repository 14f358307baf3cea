// The platform setup form driver: start-up and unload, the graphics mode list, and the configuration access.
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/DxePcdLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiDevicePathLib.h>
#include <Library/UefiDriverEntryPoint.h>
#include <Library/UefiHiiServicesLib.h>
#include <Library/UefiMemoryAllocationLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/DevicePath.h>

#include "Platform.h"

// Offers a setup form for choosing the display resolution and hands the stored choice to the
// graphics console. At start-up the saved width and height go into configuration tokens, then the
// configuration access and the form are published and an event waits for a graphics output
// instance. The first instance whose modes can be listed fills the form's question, and the event
// is then closed. From there the browser reads and writes a MainFormState block through the
// configuration access, and a submitted index is turned into a size and saved. The mode list,
// event and form handle are globals shared by the arrival handler, the form routines and unload.
static EFI_GUID mPanelFormSetGuid = PANEL_FORMSET_GUID;
static EFI_GUID mPanelModuleGuid = PANEL_MODULE_GUID;
static EFI_GUID mGraphicsOutputProtocolGuid = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;
static EFI_GUID mDevicePathProtocolGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
static EFI_GUID mHiiConfigAccessProtocolGuid = EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID;

#pragma pack(push, 1)
// Packed so that the end node follows the vendor node directly, as a device path is walked by node
// lengths: 4 header bytes plus a 16-byte GUID, then the 4-byte end node, make 24.
typedef struct {
  VENDOR_DEVICE_PATH VendorNode;
  EFI_DEVICE_PATH_PROTOCOL End;
} PANEL_DEVICE_PATH;
#pragma pack(pop)
static_assert(sizeof(PANEL_DEVICE_PATH) == 24, "the driver's device path is 24 bytes");

// Configuration strings name the driver's storage by this path.
static const PANEL_DEVICE_PATH mPanelDevicePath = {
    {{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}}, PANEL_MODULE_GUID},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}},
};

// The position in this array is at once the graphics mode number, the option value in the form and
// MainFormState.NextModeIndex, so the order must not change once the question is inserted. The
// pool block belongs to the driver until unload.
RESOLUTION_ENTRY *mGopModes;
// Stays 0 until an instance has been gathered, which makes ApplyMainFormState refuse every index
// until then.
UINTN mGopModeCount;
// Doubles as the state flag: non-NULL while the driver still waits for a usable instance, NULL
// once the form is populated. SetupPanelUnload relies on this to decide what to release.
EFI_EVENT mGopEvent;
VOID *mGopRegistration;
EFI_HII_HANDLE mFormHiiHandle;
EFI_HII_CONFIG_ACCESS_PROTOCOL mPanelConfigAccess;

// Text must hold RESOLUTION_TEXT_CHARS characters. The size passed on is in bytes, 32 here, and
// the casts match the 64-bit %Ld arguments. 1024 by 768 gives "1024x768"; two ten-digit values
// would need 21 characters and are cut to 15.
VOID FormatResolution(CHAR16 *Text, UINT32 Width, UINT32 Height) {
  PrintUcs2(Text, RESOLUTION_TEXT_CHARS * sizeof(CHAR16), "%Ldx%Ld", (UINT64)Width, (UINT64)Height);
}

// Fills the global list with one entry per mode number. A single failing query rejects the whole
// instance, because skipping a mode would shift the later indexes away from their mode numbers.
EFI_STATUS GatherGopModes(EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop) {
  if (Gop->Mode->MaxMode == 0) {
    return EFI_UNSUPPORTED;
  }
  mGopModeCount = Gop->Mode->MaxMode;
  mGopModes = (RESOLUTION_ENTRY *)PoolAlloc(mGopModeCount * sizeof(RESOLUTION_ENTRY));
  if (mGopModes == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  for (UINT32 ModeNumber = 0; ModeNumber < Gop->Mode->MaxMode; ModeNumber++) {
    UINTN SizeOfInfo;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info;
    EFI_STATUS Status = Gop->QueryMode(Gop, ModeNumber, &SizeOfInfo, &Info);
    if (EFI_ERROR(Status)) {
      // The globals still hold the freed pointer and the count here; OnGopArrival resets both
      // before it tries the next instance.
      PoolFree(mGopModes);
      return Status;
    }
    mGopModes[ModeNumber].Width = Info->HorizontalResolution;
    mGopModes[ModeNumber].Height = Info->VerticalResolution;
    // QueryMode allocates the information block for its caller, so it is released on each pass
    // once the two sizes are copied.
    PoolFree(Info);
  }
  return EFI_SUCCESS;
}

// Creates a string and an option for each mode, the option's value being the mode's index. On
// success the caller owns the buffer in Options; on failure Options is left untouched and the
// buffer is freed here.
EFI_STATUS BuildModeOptions(EFI_HII_HANDLE HiiHandle, RESOLUTION_ENTRY *Modes, UINTN Count, IFR_OP_BUFFER **Options) {
  VOID *OptionsBuffer = OpBufferCreate();
  if (OptionsBuffer == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    CHAR16 Text[RESOLUTION_TEXT_CHARS];
    FormatResolution(Text, Modes[Index].Width, Modes[Index].Height);
    // Passing string ID 0 requests a new string, and getting 0 back means that none was created.
    EFI_STRING_ID StringId = SetStringAllLanguages(HiiHandle, 0, Text);
    if (StringId == 0 ||
        AppendOneOfOptionOp(OptionsBuffer, StringId, 0, EFI_IFR_TYPE_NUM_SIZE_32, (UINT32)Index) == NULL) {
      // Strings already added are not taken back here; they remain in the package list until it is
      // withdrawn at unload.
      OpBufferFree(OptionsBuffer);
      return EFI_OUT_OF_RESOURCES;
    }
  }
  *Options = (IFR_OP_BUFFER *)OptionsBuffer;
  return EFI_SUCCESS;
}

// Builds a label followed by the one-of question and inserts them into the settings form. The
// question is bound to NextModeIndex, 4 bytes at offset 32 of the varstore, so its width and that
// field must change together. The order of the conditions matters: the label has to be first in
// the buffer, and the options must exist before the question that takes them.
EFI_STATUS InsertResolutionQuestion(EFI_HII_HANDLE HiiHandle, RESOLUTION_ENTRY *Modes, UINTN Count) {
  VOID *StartOpCodes = OpBufferCreate();
  if (StartOpCodes == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  IFR_OP_BUFFER *Options = NULL;
  // The label's bytes equal the form's own label: that identity is how the insertion point is found.
  if (AppendLabelOp(StartOpCodes, LABEL_RESOLUTION_LIST) == NULL ||
      EFI_ERROR(BuildModeOptions(HiiHandle, Modes, Count, &Options)) ||
      AppendOneOfOp(StartOpCodes, QUESTION_MODE_LIST, FORM_STATE_VARSTORE_ID, OFFSET_OF(MainFormState, NextModeIndex),
                    STR_MODE_LIST_PROMPT, STR_MODE_LIST_HELP, 0, EFI_IFR_NUMERIC_SIZE_4, Options, NULL) == NULL) {
    // Options is still NULL if the label or the option list failed, since BuildModeOptions frees
    // its own buffer; it is set only when the question itself could not be appended.
    if (Options != NULL) {
      OpBufferFree(Options);
    }
    OpBufferFree(StartOpCodes);
    return EFI_OUT_OF_RESOURCES;
  }

  EFI_STATUS Status = UpdateFormAtLabel(HiiHandle, &mPanelFormSetGuid, SETTINGS_FORM_ID, StartOpCodes);
  // The op-code buffers are only input to the update, so they are released whether or not it
  // succeeded.
  OpBufferFree(Options);
  OpBufferFree(StartOpCodes);
  return Status;
}

// Tries graphics output instances in turn until one yields a complete mode list and an inserted
// question. Running out of instances returns with the list empty and the event open, so a later
// arrival calls this again.
VOID EFIAPI OnGopArrival(EFI_EVENT Event, VOID *Context) {
  (VOID) Context;
  ASSERT(Event == mGopEvent);

  for (;;) {
    // Clearing at the top of each pass drops whatever a rejected instance left behind, so the
    // early return below always leaves the count 0 and the pointer NULL.
    mGopModeCount = 0;
    mGopModes = NULL;
    EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = NULL;
    // With the registration key this is the next instance not yet examined; none left keeps the event armed.
    EFI_STATUS Status = gBS->LocateProtocol(&mGraphicsOutputProtocolGuid, mGopRegistration, (VOID **)&Gop);
    if (EFI_ERROR(Status)) {
      return;
    }
    if (EFI_ERROR(GatherGopModes(Gop))) {
      continue;
    }
    if (EFI_ERROR(InsertResolutionQuestion(mFormHiiHandle, mGopModes, mGopModeCount))) {
      // The list is given up along with the question, so that the form and the global list never
      // disagree about which modes exist.
      PoolFree(mGopModes);
      continue;
    }
    break;
  }

  // Closing the event also ends the registration: the form is populated once per driver lifetime.
  EFI_STATUS Status = gBS->CloseEvent(mGopEvent);
  ASSERT_EFI_ERROR(Status);
  // From here on SetupPanelUnload sees NULL and frees the mode list instead of closing the event.
  mGopEvent = NULL;
  mGopRegistration = NULL;
}

// Builds the block the browser sees from the stored variable and the current mode list. A missing
// variable, or one too short to hold both numbers, counts as no preference: the text reads "Unset"
// and the index is 0. Other read errors are returned.
EFI_STATUS FillMainFormState(MainFormState *State) {
  MemZero(State, sizeof(*State));
  PLATFORM_SETTINGS_RECORD Config;
  UINT64 Elements = 0;
  EFI_STATUS Status = FetchPlatformConfig(&Config, &Elements);
  if (Status == EFI_NOT_FOUND || (!EFI_ERROR(Status) && (Elements & CONFIG_ELEMENT_RESOLUTION) == 0)) {
    PrintUcs2(State->CurrentResolutionText, sizeof(State->CurrentResolutionText), "Unset");
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }

  FormatResolution(State->CurrentResolutionText, Config.Width, Config.Height);
  // The first mode with the stored size wins when several share it. If none matches, the index
  // stays 0 from the zeroing above while the text still shows the stored size.
  for (UINTN Index = 0; Index < mGopModeCount; Index++) {
    if (mGopModes[Index].Width == Config.Width && mGopModes[Index].Height == Config.Height) {
      State->NextModeIndex = (UINT32)Index;
      break;
    }
  }
  return EFI_SUCCESS;
}

// Saves the size behind the chosen index rather than the index, since an index has meaning only
// for the list gathered in this boot. The tokens are not touched: the entry point reads the saved
// size at the next start.
EFI_STATUS ApplyMainFormState(MainFormState *State) {
  // With three modes the indexes 0 to 2 pass; with no list gathered the count is 0 and even index
  // 0 is refused.
  if (State->NextModeIndex >= mGopModeCount) {
    return EFI_INVALID_PARAMETER;
  }
  PLATFORM_SETTINGS_RECORD Config;
  MemZero(&Config, sizeof(Config));
  Config.Width = mGopModes[State->NextModeIndex].Width;
  Config.Height = mGopModes[State->NextModeIndex].Height;
  return StorePlatformConfig(&Config);
}

// Answers the browser's request by building a fresh MainFormState and letting the routing protocol
// pick the requested fields out of it by offset and width. If the state cannot be built, Progress
// points at the start of the request to show that nothing was processed.
static EFI_STATUS EFIAPI ExtractConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const EFI_STRING Request,
                                       EFI_STRING *Progress, EFI_STRING *Results) {
  (VOID) This;
  DEBUG((DEBUG_LEVEL_VERBOSE, "%a: Request=\"%s\"\n", "ExtractConfig", Request));

  MainFormState State;
  EFI_STATUS Status = FillMainFormState(&State);
  if (EFI_ERROR(Status)) {
    *Progress = Request;
    return Status;
  }

  Status = gHiiConfigRouting->BlockToConfig(gHiiConfigRouting, Request, (const UINT8 *)&State, sizeof(State), Results,
                                            Progress);
  if (EFI_ERROR(Status)) {
    // Progress is undefined when the block was too small for the request.
    DEBUG((DEBUG_LEVEL_ERROR, "%a: BlockToConfig(): %r, Progress=\"%s\"\n", "ExtractConfig", Status,
           (Status == EFI_DEVICE_ERROR) ? (EFI_STRING)NULL : *Progress));
    return Status;
  }
  DEBUG((DEBUG_LEVEL_VERBOSE, "%a: Results=\"%s\"\n", "ExtractConfig", *Results));
  return EFI_SUCCESS;
}

// Reads the current state, lays the submitted fields over it and saves the result. Only
// NextModeIndex has an effect, as ApplyMainFormState ignores the text field.
static EFI_STATUS EFIAPI RouteConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const EFI_STRING Configuration,
                                     EFI_STRING *Progress) {
  (VOID) This;
  DEBUG((DEBUG_LEVEL_VERBOSE, "%a: Configuration=\"%s\"\n", "RouteConfig", Configuration));

  // Fields that the configuration leaves out keep their current values.
  MainFormState State;
  EFI_STATUS Status = FillMainFormState(&State);
  if (EFI_ERROR(Status)) {
    *Progress = Configuration;
    return Status;
  }

  UINTN BlockSize = sizeof(State);
  Status = gHiiConfigRouting->ConfigToBlock(gHiiConfigRouting, Configuration, (UINT8 *)&State, &BlockSize, Progress);
  if (EFI_ERROR(Status)) {
    // Progress is undefined when the configuration reaches beyond the block.
    DEBUG((DEBUG_LEVEL_ERROR, "%a: ConfigToBlock(): %r, Progress=\"%s\"\n", "RouteConfig", Status,
           (Status == EFI_BUFFER_TOO_SMALL) ? (EFI_STRING)NULL : *Progress));
    return Status;
  }

  Status = ApplyMainFormState(&State);
  // The string parsed correctly, but nothing was saved, so Progress goes back to its start to
  // report the whole configuration as not applied.
  if (EFI_ERROR(Status)) {
    *Progress = Configuration;
    return Status;
  }
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI Callback(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action,
                                  EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                                  EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  (VOID) This;
  (VOID) Value;
  DEBUG((DEBUG_LEVEL_VERBOSE, "%a: Action=0x%Lx QuestionId=%d Type=%d\n", "Callback", (UINT64)Action, (INT32)QuestionId,
         (INT32)Type));
  if (Action != EFI_BROWSER_ACTION_CHANGED) {
    return EFI_UNSUPPORTED;
  }
  // Only the two actions carry the callback flag; a chosen mode arrives through RouteConfig on submit.
  switch (QuestionId) {
    case QUESTION_COMMIT_EXIT:
      *ActionRequest = EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT;
      break;
    case QUESTION_REVERT_EXIT:
      *ActionRequest = EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT;
      break;
    default:
      break;
  }
  return EFI_SUCCESS;
}

// Copies the stored resolution into the two tokens. A missing variable is the ordinary case before
// a choice has been saved, hence the quieter log level; a record too short for both numbers
// succeeds without writing either token.
EFI_STATUS ExecutePlatformConfig(VOID) {
  PLATFORM_SETTINGS_RECORD Config;
  UINT64 Elements = 0;
  EFI_STATUS Status = FetchPlatformConfig(&Config, &Elements);
  if (EFI_ERROR(Status)) {
    DEBUG(((Status == EFI_NOT_FOUND) ? DEBUG_LEVEL_VERBOSE : DEBUG_LEVEL_ERROR,
           "%a: failed to load platform config: %r\n", "ExecutePlatformConfig", Status));
    return Status;
  }
  // Passed on as stored: whether a mode of that size exists is the graphics console's concern.
  if ((Elements & CONFIG_ELEMENT_RESOLUTION) != 0) {
    RETURN_STATUS PcdStatus = WriteConfigToken32(TOKEN_PREFERRED_WIDTH, Config.Width);
    ASSERT_RETURN_ERROR(PcdStatus);
    PcdStatus = WriteConfigToken32(TOKEN_PREFERRED_HEIGHT, Config.Height);
    ASSERT_RETURN_ERROR(PcdStatus);
  }
  return EFI_SUCCESS;
}

// Runs the library set-up in dependency order; each step asserts its own outcome.
static VOID ProcessLibraryConstructors(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);
  ASSERT_EFI_ERROR(Status);
  Status = UefiRuntimeServicesTableLibConstructor(ImageHandle, SystemTable);
  ASSERT_EFI_ERROR(Status);
  Status = UefiDevicePathLibConstructor(ImageHandle, SystemTable);
  ASSERT_EFI_ERROR(Status);
  Status = UefiHiiServicesLibConstructor(ImageHandle, SystemTable);
  ASSERT_EFI_ERROR(Status);
}

extern "C" EFI_STATUS EFIAPI SetupPanelEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ProcessLibraryConstructors(ImageHandle, SystemTable);
  DriverEntryRegisterUnload(ImageHandle, SetupPanelUnload);

  // The tokens are written before anything is published and stay written whatever fails later.
  ExecutePlatformConfig();

  mPanelConfigAccess.ExtractConfig = ExtractConfig;
  mPanelConfigAccess.RouteConfig = RouteConfig;
  mPanelConfigAccess.Callback = Callback;

  EFI_HANDLE Handle = ImageHandle;
  EFI_STATUS Status =
      gBS->InstallMultipleProtocolInterfaces(&Handle, &mDevicePathProtocolGuid, (VOID *)&mPanelDevicePath,
                                             &mHiiConfigAccessProtocolGuid, &mPanelConfigAccess, (VOID *)NULL);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  mFormHiiHandle = PublishPackageList(&mPanelModuleGuid, Handle, PanelStringsImage(), PanelFormsImage(),
                                      (const PACKAGE_ARRAY *)NULL);
  if (mFormHiiHandle == NULL) {
    Status = EFI_OUT_OF_RESOURCES;
    goto UninstallProtocols;
  }

  Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnGopArrival, NULL, &mGopEvent);
  if (EFI_ERROR(Status)) {
    goto WithdrawForm;
  }

  Status = gBS->RegisterProtocolNotify(&mGraphicsOutputProtocolGuid, mGopEvent, &mGopRegistration);
  if (EFI_ERROR(Status)) {
    goto CloseGopEvent;
  }

  // Examines the instances installed before the driver started; later ones signal the event themselves.
  Status = gBS->SignalEvent(mGopEvent);
  ASSERT_EFI_ERROR(Status);
  return EFI_SUCCESS;

CloseGopEvent:
  gBS->CloseEvent(mGopEvent);
WithdrawForm:
  WithdrawPackageList(mFormHiiHandle);
UninstallProtocols:
  gBS->UninstallMultipleProtocolInterfaces(Handle, &mDevicePathProtocolGuid, (VOID *)&mPanelDevicePath,
                                           &mHiiConfigAccessProtocolGuid, &mPanelConfigAccess, (VOID *)NULL);
  return Status;
}

EFI_STATUS EFIAPI SetupPanelUnload(EFI_HANDLE ImageHandle) {
  // The protocols go first: while the browser can still reach the configuration access, the mode list and the
  // form must stay. An uninstallation that fails leaves the driver whole and is the unload's status, so the image
  // is not unloaded under an interface that still points into it.
  EFI_STATUS Status =
      gBS->UninstallMultipleProtocolInterfaces(ImageHandle, &mDevicePathProtocolGuid, (VOID *)&mPanelDevicePath,
                                               &mHiiConfigAccessProtocolGuid, &mPanelConfigAccess, (VOID *)NULL);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // A NULL event means OnGopArrival finished, and it finishes only with a list in hand. Otherwise
  // the event is still open and no list is held.
  if (mGopEvent == NULL) {
    ASSERT_TEXT(mGopModes != NULL, "mGopModes != ((void *) 0)");
    PoolFree(mGopModes);
  } else {
    ASSERT_TEXT(mGopModes == NULL, "mGopModes == ((void *) 0)");
    // Closing the event also ends the registration.
    gBS->CloseEvent(mGopEvent);
  }
  // Removes the form and every string added at run time.
  WithdrawPackageList(mFormHiiHandle);
  return EFI_SUCCESS;
}
