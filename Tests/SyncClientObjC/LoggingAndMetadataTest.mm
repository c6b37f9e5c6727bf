#import "ClientMetadata.h"
#import "OrvaloSyncClient+Testing.h"
#import "Sysctl.h"
#import "UIKit.h"
#import "ZELHelpers.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <string>

namespace {

TEST(LogLevels, PublicLevelsMapOntoTheLoggingLibrary)
{
    struct Case
    {
        NSUInteger publicLevel;
        NSUInteger internalLevel;
    } table[] = {{0, 6}, {1, 5}, {2, 4}, {3, 3}, {4, 2}, {5, 1}, {6, 0}, {7, 0}, {100, 0}};
    for (const auto& c : table)
        EXPECT_EQ([ZELHelpers internalLogLevelFrom:static_cast<ZELLogLevel>(c.publicLevel)], c.internalLevel)
            << c.publicLevel;

    struct Back
    {
        NSUInteger internalLevel;
        NSUInteger publicLevel;
    } back[] = {{0, 6}, {1, 5}, {2, 4}, {3, 3}, {4, 2}, {5, 1}, {6, 0}, {7, 6}, {100, 6}};
    for (const auto& c : back)
        EXPECT_EQ([ZELHelpers logLevelFromInternal:c.internalLevel], c.publicLevel) << c.internalLevel;
}

TEST(LogLevels, SetLogLevelSetsTheLibraryLevelAndIgnoresValuesOutOfRange)
{
    const auto saved = [OrvaloSyncClient logLevel];
    [OrvaloSyncClient setLogLevel:ZELLogLevelTrace];
    EXPECT_EQ([OrvaloSyncClient logLevel], ZELLogLevelTrace);
    EXPECT_EQ(spdlog::default_logger()->level(), spdlog::level::trace);

    [OrvaloSyncClient setLogLevel:static_cast<ZELLogLevel>(7)];
    EXPECT_EQ([OrvaloSyncClient logLevel], ZELLogLevelTrace);
    EXPECT_EQ(spdlog::default_logger()->level(), spdlog::level::trace);

    [OrvaloSyncClient setLogLevel:ZELLogLevelOff];
    EXPECT_EQ([OrvaloSyncClient logLevel], ZELLogLevelOff);
    EXPECT_EQ(spdlog::default_logger()->level(), spdlog::level::off);
    [OrvaloSyncClient setLogLevel:saved];
}

TEST(ClientInfo, NamesAndVersions)
{
    EXPECT_TRUE([[OrvaloSyncClient sdkName] isEqualToString:@"orvalo-sync-ios"]);
    EXPECT_TRUE([[OrvaloSyncClient sdkVersion] isEqualToString:@"0.1.0"]);
    EXPECT_TRUE([[OrvaloSyncClient sdkVersionExtended] isEqualToString:@"0.1.0.b1-local"]);
    OrvaloSyncClient* client = [[[OrvaloSyncClient alloc] initWithoutComponents] autorelease];
    EXPECT_TRUE([[client version] isEqualToString:@"0.1.0"]);
    EXPECT_TRUE([[client versionExtended] isEqualToString:@"0.1.0.b1-local"]);
}

class Metadata : public ::testing::Test
{
protected:
    void TearDown() override
    {
        lumo::standin::setMachineName(std::nullopt);
        [UIDevice standInSetCurrentDevice:nil];
    }
};

TEST_F(Metadata, CarriesAllThirteenFieldsInOrder)
{
    lumo::standin::setMachineName(std::string("iPhone14,2"));
    UIDevice* device = [[[UIDevice alloc] initWithSystemName:@"iOS" systemVersion:@"17.1" model:@"iPhone"] autorelease];
    NSDictionary* info = [NSDictionary dictionaryWithObjectsAndKeys:@"Notes", @"CFBundleName", @"2.3",
                                                                    @"CFBundleShortVersionString", nil];
    auto metadata = lumo::platform::clientMetadata(@"react", @"0.72", device, info);
    const std::string expected[] = {"react", "0.72", "iOS",   "17.1",   "",      "iPhone",
                                    "Apple", "iPhone14,2", "Notes", "2.3", "sync", "native", "0.1.0"};
    const auto& fields = lumo::pellwire::clientMetadataFields();
    ASSERT_EQ(fields.size(), std::size(expected));
    for (size_t i = 0; i < fields.size(); ++i)
    {
        const auto& value = metadata.*(fields[i].second);
        ASSERT_TRUE(value.has_value()) << *fields[i].first;
        EXPECT_EQ(*value, expected[i]) << *fields[i].first;
    }
}

TEST_F(Metadata, MissingValuesArePresentAndEmpty)
{
    lumo::standin::setMachineName(std::string());
    UIDevice* device = [[[UIDevice alloc] initWithSystemName:nil systemVersion:nil model:nil] autorelease];
    NSDictionary* info = [NSDictionary dictionaryWithObject:[NSNumber numberWithInt:3] forKey:@"CFBundleName"];
    auto metadata = lumo::platform::clientMetadata(nil, nil, device, info);
    for (const auto* field : {&metadata.environmentName, &metadata.environmentVersion, &metadata.osName,
                              &metadata.osVersion, &metadata.osArchitecture, &metadata.deviceModel,
                              &metadata.deviceType, &metadata.applicationName, &metadata.applicationVersion})
    {
        ASSERT_TRUE(field->has_value());
        EXPECT_EQ(**field, "");
    }
}

TEST_F(Metadata, PlatformIdentifierShowsNAForAnEmptyMachineName)
{
    UIDevice* device = [[[UIDevice alloc] initWithSystemName:@"iOS" systemVersion:@"17.1" model:@"iPhone"] autorelease];
    lumo::standin::setMachineName(std::string("iPad7,5"));
    EXPECT_TRUE([lumo::platform::platformIdentifier(device) isEqualToString:@"iOS|0.1.0|Apple|iPad7,5|17.1"]);
    lumo::standin::setMachineName(std::string());
    EXPECT_TRUE([lumo::platform::platformIdentifier(device) isEqualToString:@"iOS|0.1.0|Apple|N/A|17.1"]);
}

TEST_F(Metadata, TheMachineNameComesFromUname)
{
    EXPECT_FALSE(lumo::platform::hw_machine().empty());
    UIDevice* device = [UIDevice currentDevice];
    EXPECT_GT([[device systemName] length], 0u);
    EXPECT_TRUE([[device model] isEqualToString:@"Linux"]);
}

}  // namespace
