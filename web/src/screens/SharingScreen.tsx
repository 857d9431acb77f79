export function SharingScreen() {
  return <div class="page" />;
}
