export function ModelsScreen() {
  return <div class="page" />;
}
