// Graphics adapters on Windows: the first adapter DXGI lists.
#include "os/windows/handle.hpp"

#include <dxgi.h>

#include "os/graphics.hpp"

namespace dovra::platform::os {

// Returns the vendor id of adapter index 0 in DXGI's order. A failure in factory creation,
// enumeration or description gives nullopt, not an error.
std::optional<std::uint32_t> first_graphics_adapter_vendor_id() {
    IDXGIFactory1* factory = nullptr;
    if (FAILED(CreateDXGIFactory1(__uuidof(IDXGIFactory1), reinterpret_cast<void**>(&factory))) || !factory) {
        return std::nullopt;
    }
    std::optional<std::uint32_t> vendor;
    IDXGIAdapter1* adapter = nullptr;
    if (SUCCEEDED(factory->EnumAdapters1(0, &adapter)) && adapter) {
        DXGI_ADAPTER_DESC1 desc{};
        if (SUCCEEDED(adapter->GetDesc1(&desc))) vendor = desc.VendorId;
        // The adapter is released before the factory, and each is released only if it was
        // obtained.
        adapter->Release();
    }
    factory->Release();
    return vendor;
}

}  // namespace dovra::platform::os
