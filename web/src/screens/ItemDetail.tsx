import { detailId } from '../store';
import { Dialog } from '../components/Dialog';
export function ItemDetail(props: { id: number }) {
  return <Dialog title={String(props.id)} onClose={() => (detailId.value = null)} testId="item-detail"><p /></Dialog>;
}
