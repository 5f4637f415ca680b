// The CONFIGMG services a VxD calls, carried out by the current machine's ConfigManager.
#include "host/configmg/config_manager.h"
#include "host/kernel/service_call.h"
#include "platform/configmg.h"

using wqn::configmg::ConfigManager;
using wqn::kernel::ServiceCall;

CONFIGRET _CONFIGMG_Locate_DevNode(PDEVNODE pdnDevNode, const char* pDeviceID, ULONG)
{
    ServiceCall service;
    ConfigManager* cm = ConfigManager::Current();
    return cm ? cm->Locate(pdnDevNode, pDeviceID) : CR_FAILURE;
}

CONFIGRET _CONFIGMG_Get_Child(PDEVNODE pdnDevNode, DEVNODE dnDevNode, ULONG)
{
    ServiceCall service;
    ConfigManager* cm = ConfigManager::Current();
    return cm ? cm->GetChild(pdnDevNode, dnDevNode) : CR_FAILURE;
}

CONFIGRET _CONFIGMG_Get_Sibling(PDEVNODE pdnDevNode, DEVNODE dnDevNode, ULONG)
{
    ServiceCall service;
    ConfigManager* cm = ConfigManager::Current();
    return cm ? cm->GetSibling(pdnDevNode, dnDevNode) : CR_FAILURE;
}

CONFIGRET _CONFIGMG_Get_Parent(PDEVNODE pdnDevNode, DEVNODE dnDevNode, ULONG)
{
    ServiceCall service;
    ConfigManager* cm = ConfigManager::Current();
    return cm ? cm->GetParent(pdnDevNode, dnDevNode) : CR_FAILURE;
}

CONFIGRET _CONFIGMG_Get_DevNode_Status(PULONG pulStatus, PULONG pulProblemNumber, DEVNODE dnDevNode, ULONG)
{
    ServiceCall service;
    ConfigManager* cm = ConfigManager::Current();
    return cm ? cm->GetStatus(pulStatus, pulProblemNumber, dnDevNode) : CR_FAILURE;
}

CONFIGRET _CONFIGMG_Read_Registry_Value(DEVNODE dnDevNode, const char* pszSubKey, const char* pszValueName,
                                        ULONG ulExpectedType, PVOID Buffer, PULONG pulLength, ULONG ulFlags)
{
    ServiceCall service;
    ConfigManager* cm = ConfigManager::Current();
    return cm ? cm->ReadValue(dnDevNode, pszSubKey, pszValueName, ulExpectedType, Buffer, pulLength, ulFlags)
              : CR_FAILURE;
}

CONFIGRET _CONFIGMG_Write_Registry_Value(DEVNODE dnDevNode, const char* pszSubKey, const char* pszValueName,
                                         ULONG ulType, PVOID Buffer, ULONG ulLength, ULONG ulFlags)
{
    ServiceCall service;
    ConfigManager* cm = ConfigManager::Current();
    return cm ? cm->WriteValue(dnDevNode, pszSubKey, pszValueName, ulType, Buffer, ulLength, ulFlags) : CR_FAILURE;
}

CONFIGRET _CONFIGMG_Load_DLVxDs(DEVNODE dnDevNode, const char* pszVxDName, ULONG ulLoadType, ULONG)
{
    ServiceCall service;
    ConfigManager* cm = ConfigManager::Current();
    return cm ? cm->LoadDlVxds(dnDevNode, pszVxDName, ulLoadType) : CR_FAILURE;
}
