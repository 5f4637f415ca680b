// Counted strings, device names and debugger output.
#include <gtest/gtest.h>

#include "tests/support/kernel_fixture.h"

namespace wqn::test {
namespace {

TEST_F(KernelTest, AnsiToUnicodeAllocatesATerminatedCopyFromPool)
{
    ANSI_STRING a;
    RtlInitAnsiString(&a, "\\Device\\COMPORT001");
    EXPECT_EQ(a.Length, 18);
    EXPECT_EQ(a.MaximumLength, 19);
    UNICODE_STRING u;
    size_t before = kernel().poolBlocks().size();
    ASSERT_EQ(RtlAnsiStringToUnicodeString(&u, &a, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(u.Length, 36);
    EXPECT_EQ(std::u16string(u.Buffer), u"\\Device\\COMPORT001");
    EXPECT_EQ(kernel().poolBlocks().size(), before + 1);
    RtlFreeUnicodeString(&u);
    EXPECT_EQ(u.Buffer, nullptr);
    EXPECT_EQ(kernel().poolBlocks().size(), before);

    verifier().failNth(1);
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&u, &a, TRUE), STATUS_NO_MEMORY);

    WCHAR small[4];
    UNICODE_STRING fixed{0, sizeof small, small};
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&fixed, &a, FALSE), STATUS_BUFFER_OVERFLOW);
}

TEST_F(KernelTest, PoolIsFiniteAndARequestBeyondItFailsAsExhaustion)
{
    // Huge requests fail with NULL, the answer the driver handles, instead of reaching the
    // host's allocator (4 GiB aborted the sanitizer build; 1 GiB was really taken).
    const size_t before = kernel().poolBytes();
    for (size_t size : {size_t(UINT32_MAX), size_t(1) << 30, kernel::Kernel::kDefaultPoolLimit + 1})
        for (POOL_TYPE type : {NonPagedPool, PagedPool, NonPagedPoolMustSucceed})
            EXPECT_EQ(ExAllocatePoolWithTag(type, size, 0x206D6457), nullptr) << size << " bytes, type " << type;
    EXPECT_EQ(kernel().poolBytes(), before);

    // The limit counts what is in use: freed blocks give their room back.
    kernel().setPoolLimit(before + 1000);
    void* a = ExAllocatePoolWithTag(NonPagedPool, 600, 0x206D6457);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 401, 0x206D6457), nullptr);
    void* b = ExAllocatePoolWithTag(NonPagedPool, 400, 0x206D6457);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(kernel().poolBytes(), before + 1000);
    ExFreePool(a);
    void* c = ExAllocatePoolWithTag(NonPagedPool, 600, 0x206D6457);
    EXPECT_NE(c, nullptr);
    ExFreePool(b);
    ExFreePool(c);
    EXPECT_EQ(kernel().poolBytes(), before);
    kernel().setPoolLimit(kernel::Kernel::kDefaultPoolLimit);
}

TEST_F(KernelTest, AppendWritesATerminatorOnlyWhenThereIsRoom)
{
    struct Case {
        USHORT maximum;
        NTSTATUS expect;
        USHORT length;
        bool terminated;
    };
    const Case cases[] = {{18, STATUS_SUCCESS, 16, true}, {16, STATUS_SUCCESS, 16, false}, {14, STATUS_BUFFER_TOO_SMALL, 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maximum);
        WCHAR buf[11];
        std::fill(std::begin(buf), std::end(buf), u'#');
        UNICODE_STRING s{0, c.maximum, buf};
        EXPECT_EQ(RtlAppendUnicodeToString(&s, u"*PNP0501"), c.expect);
        EXPECT_EQ(s.Length, c.length);
        EXPECT_EQ(buf[8] == 0, c.terminated);
        EXPECT_EQ(buf[9], u'#');
    }
    WCHAR buf[8] = {};
    UNICODE_STRING s{0, sizeof buf, buf};
    RtlAppendUnicodeToString(&s, u"ab");
    RtlAppendUnicodeToString(&s, u"cd");
    EXPECT_EQ(std::u16string(buf), u"abcd");
}

TEST_F(KernelTest, DeviceNamesAreUniqueAndReachableThroughLinks)
{
    PDRIVER_OBJECT driver = kernel().createDriverObject("names");
    UNICODE_STRING name, link;
    RtlInitUnicodeString(&name, u"\\Device\\COMPORT001");
    RtlInitUnicodeString(&link, u"\\DosDevices\\COMPORT001");
    PDEVICE_OBJECT d = nullptr, again = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, 40, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &d), STATUS_SUCCESS);
    EXPECT_EQ(d->Flags, DO_DEVICE_INITIALIZING);
    EXPECT_EQ(d->StackSize, 1);
    EXPECT_EQ(d->DriverObject, driver);
    EXPECT_EQ(driver->DeviceObject, d);
    auto* ext = static_cast<const UCHAR*>(d->DeviceExtension);
    EXPECT_TRUE(std::all_of(ext, ext + 40, [](UCHAR b) { return b == 0; }));
    EXPECT_EQ(IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &again), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(IoCreateSymbolicLink(&link, &name), STATUS_SUCCESS);
    EXPECT_EQ(kernel().findDevice("\\dosdevices\\comport001"), d);
    EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_SUCCESS);
    EXPECT_EQ(kernel().findDevice("\\DosDevices\\COMPORT001"), nullptr);
    IoDeleteDevice(d);
    EXPECT_EQ(driver->DeviceObject, nullptr);
    EXPECT_EQ(kernel().findDevice("\\Device\\COMPORT001"), nullptr);
    kernel().deleteDriverObject(driver);
}

TEST_F(KernelTest, DebuggerOutputKeepsWhatWasPrintedPieceByPiece)
{
    std::vector<std::string> pieces;
    machine().debug().listener = [&](std::string_view s) { pieces.emplace_back(s); };
    DbgPrint("KDXUSB.SYS: ");
    DbgPrint("Enter CallNotifyProc(): code:%8.8x\n", 1u);
    DbgPrint("\r");
    EXPECT_EQ(machine().debug().text(), "KDXUSB.SYS: Enter CallNotifyProc(): code:00000001\n\r");
    EXPECT_EQ(pieces.size(), 3u);
    EXPECT_EQ(machine().debug().lines(), (std::vector<std::string>{"KDXUSB.SYS: Enter CallNotifyProc(): code:00000001", "\r"}));
    size_t before = machine().debug().text().size();
    std::string longText(2000, 'x');
    DbgPrint("%s", longText.c_str());  // longer than the formatter's first buffer
    EXPECT_EQ(machine().debug().text().substr(before), longText);
    // Not kept, the output still reaches the listener.
    machine().debug().keep = false;
    DbgPrint("live only");
    EXPECT_EQ(machine().debug().text().size(), before + longText.size());
    EXPECT_EQ(pieces.back(), "live only");
    machine().debug().keep = true;
    machine().debug().listener = nullptr;
}

} // namespace
} // namespace wqn::test
