#pragma once
#include "TestSupport.h"
#include "core/SecretStore.h"
#include "host/ScreenCapturer.h"
#include "host/ScreenCastTokens.h"
#include "platform/Permissions.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace kestrow::test {

// Tests that start screen casts through the portal: each with a token store of its own, so that a
// remembered choice never leaks into the next test, and the screen access asked for again after it.
class PortalCaptureFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        sink_ = std::make_shared<RecordingSink>();
        setScreenCastTokenStore(SecretStore{QStringLiteral("com.marlix.kestrow.test"), true});
    }
    void TearDown() override
    {
        setScreenCastTokenStore(std::nullopt);
        platform::requestScreenAccess();
    }

    static std::optional<CaptureResult> startAndWait(ScreenCapturer& capturer)
    {
        std::optional<CaptureResult> result;
        capturer.start([&result](const CaptureResult& r) { result = r; });
        waitFor([&] { return result.has_value(); }, std::chrono::seconds(20));
        return result;
    }

    std::shared_ptr<RecordingSink> sink_;
};

} // namespace kestrow::test
