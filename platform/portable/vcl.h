// Stand-ins for the few class-library pieces the component is built on:
// TObject, TPersistent, TComponent with ownership, component state and free
// notification and sets of small enumerations. The application object, whose
// ProcessMessages runs the threads' hand-overs, sits above them in
// threads.h.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "rtl.h"

class TObject {
 public:
  virtual ~TObject() = default;
  virtual std::string ClassName() const { return "TObject"; }
};

using TNotifyEvent = std::function<void(TObject* Sender)>;

// A set of enumeration values held in Word, bit n standing for ordinal n.
template <class E, class Word>
class TSet {
 public:
  constexpr TSet() = default;
  constexpr TSet(std::initializer_list<E> values) {
    for (E v : values) FBits = Word(FBits | Bit(v));
  }
  static constexpr TSet FromBits(Word bits) {
    TSet s;
    s.FBits = bits;
    return s;
  }
  constexpr Word Bits() const { return FBits; }
  constexpr bool Contains(E v) const { return (FBits & Bit(v)) != 0; }
  constexpr bool Empty() const { return FBits == 0; }
  constexpr void Include(E v) { FBits = Word(FBits | Bit(v)); }
  constexpr void Exclude(E v) { FBits = Word(FBits & ~Bit(v)); }
  constexpr bool operator==(const TSet& o) const = default;

 private:
  static constexpr Word Bit(E v) { return Word(Word(1) << static_cast<unsigned>(v)); }
  Word FBits = 0;
};

class TPersistent : public TObject {
 public:
  std::string ClassName() const override { return "TPersistent"; }
  // Copies Source into this object. The base version hands over to
  // Source->AssignTo, which raises the conversion error.
  virtual void Assign(const TPersistent* Source);

 protected:
  virtual void AssignTo(TPersistent* Dest) const;
};

enum class TComponentStateFlag : std::uint8_t { csLoading, csDesigning, csDestroying };
using TComponentState = TSet<TComponentStateFlag, std::uint8_t>;
enum class TOperation : std::uint8_t { opInsert, opRemove };

class TComponent : public TPersistent {
 public:
  explicit TComponent(TComponent* AOwner);
  ~TComponent() override;
  std::string ClassName() const override { return "TComponent"; }

  TComponent* Owner() const { return FOwner; }
  const std::string& Name() const { return FName; }
  void SetName(const std::string& Value) { FName = Value; }
  std::intptr_t Tag() const { return FTag; }
  void SetTag(std::intptr_t Value) { FTag = Value; }
  TComponentState ComponentState() const { return FComponentState; }
  const std::vector<TComponent*>& Components() const { return FComponents; }

  // Component state changes made by whoever streams or hosts the component.
  void SetDesigning(bool Value);
  void BeginLoading() { FComponentState.Include(TComponentStateFlag::csLoading); }
  // Marks this component and the ones it owns as being destroyed.
  void Destroying();

  virtual void Loaded();
  // Asks AComponent to tell this component when it is freed (and the other way round).
  void FreeNotification(TComponent* AComponent);
  void RemoveFreeNotification(TComponent* AComponent);

 protected:
  virtual void Notification(TComponent* AComponent, TOperation Operation);
  // Frees the owned components; a descendant whose destructor needs them gone
  // earlier calls it itself.
  void DestroyComponents();

 private:
  void InsertComponent(TComponent* AComponent);
  void RemoveComponent(TComponent* AComponent);

  TComponent* FOwner = nullptr;
  std::string FName;
  std::intptr_t FTag = 0;
  TComponentState FComponentState;
  std::vector<TComponent*> FComponents;
  std::vector<TComponent*> FFreeNotifies;
};
