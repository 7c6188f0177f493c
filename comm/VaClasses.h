// Base classes of the component and its settings records.
#pragma once

#include "vcl.h"

// The base of the settings records: tells its owner when a setting changes,
// and can hold the notice back while several settings change at once.
class TVaPersistent : public TPersistent {
 public:
  std::string ClassName() const override { return "TVaPersistent"; }

  void BeginUpdate();
  void EndUpdate();

  const TNotifyEvent& OnChange() const { return FOnChange; }
  void SetOnChange(TNotifyEvent Value) { FOnChange = std::move(Value); }
  std::int32_t UpdateCount() const { return FUpdateCount; }

 protected:
  void Changed();

 private:
  std::int32_t FUpdateCount = 0;
  TNotifyEvent FOnChange;
};

class TVaComponent : public TComponent {
 public:
  using TComponent::TComponent;
  std::string ClassName() const override { return "TVaComponent"; }
};
