export function VaultsScreen() {
  return <div class="page" />;
}
